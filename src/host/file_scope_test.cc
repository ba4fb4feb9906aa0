/*
 * Checks that another spelling of an admitted path passes, while a neighbouring file, a file
 * inside an admitted folder, and relative or empty paths are refused.
 */
#include "host/file_scope.h"

#include <gtest/gtest.h>

namespace lumora::host {
namespace {

TEST(PathScopeTest, AdmitsExactlyTheFilesHandedOver) {
  PathScope scope;
  scope.allow("/home/u/a.txt");
  scope.allow("/home/u/dir");
  scope.allow("relative.txt");
  EXPECT_TRUE(scope.is_allowed("/home/u/a.txt"));
  EXPECT_TRUE(scope.is_allowed("/home/u/./a.txt"));
  EXPECT_FALSE(scope.is_allowed("/home/u/b.txt"));
  EXPECT_FALSE(scope.is_allowed("/home/u/dir/inner.txt"));
  EXPECT_FALSE(scope.is_allowed("relative.txt"));
  EXPECT_FALSE(scope.is_allowed(""));
}

}  // namespace
}  // namespace lumora::host
