#pragma once
// A store in a scratch folder on a clock the test moves, opened again at will.

#include <gtest/gtest.h>

#include <memory>

#include "cache/store.h"
#include "cache/testing/test_support.h"

namespace lumora::cache::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    store_.reset();
    auto opened = open_store(folder_.path(), OpenOptions{fake_protector(), clock_.as_clock()});
    ASSERT_TRUE(opened) << opened.error().describe();
    store_ = *opened;
  }

  ScratchFolder folder_;
  ManualClock clock_;
  std::shared_ptr<CacheStore> store_;
};

}  // namespace lumora::cache::testing
