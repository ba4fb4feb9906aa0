/*
 * Checks the files-dropped payload as JSON text, where member order counts, and reads single
 * members for an infinite position.
 */
#include "upload/drop_handler.h"

#include <gtest/gtest.h>

#include <limits>

namespace lumora::upload {
namespace {

TEST(FilesDroppedTest, PayloadKeepsItsMemberOrderAndNullsPositionsThatAreNotNumbers) {
  // A lone 0xFF byte is never valid UTF-8, so b's name comes out with EF BF BD instead.
  RegisteredDrop drop{"0123456789abcdef0123456789abcdef", {"/tmp/a.txt", "/tmp/b\xff.txt"}};
  const Json payload = files_dropped_payload(drop, 12.5, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(to_json_text(payload), "{\"dropId\":\"0123456789abcdef0123456789abcdef\",\"paths\":[\"/tmp/a.txt\","
                                   "\"/tmp/b\xef\xbf\xbd.txt\"],\"position\":{\"x\":12.5,\"y\":null}}");
  const Json infinite = files_dropped_payload(drop, std::numeric_limits<double>::infinity(), 3);
  EXPECT_TRUE(infinite["position"]["x"].is_null());
  EXPECT_EQ(infinite["position"]["y"], 3.0);
}

}  // namespace
}  // namespace lumora::upload
