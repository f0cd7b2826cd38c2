/*
 * Checks that address keys spread over all lock names and that waiting for a held lock ends on
 * time. The lock test runs in one process: flock treats two separate opens of a file as rivals
 * even there.
 */
#include "state/locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>

#include "state/state_dirs.h"
#include "tests/support/harness.h"

namespace {

TEST(AddressLockNameTest, SixtyFourNamesSpreadOverAddresses) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = txstate::AddressLockName(
        "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    ASSERT_EQ(name.size(), 7u) << name;
    ASSERT_EQ(name.rfind("addr-", 0), 0u) << name;
    names.insert(name);
  }
  // 1000 addresses share 64 names, so each name must turn up at least once.
  EXPECT_EQ(names.size(), 64u);
  EXPECT_EQ(txstate::AddressLockName("192.168.1.10"),
            txstate::AddressLockName("192.168.1.10"));
}

// A held lock is waited for at most the given seconds, then refused by
// name; a free one is taken at once. (Across processes: flock, as the
// end-to-end tests show.)
TEST(StateLockTest, BoundedWait) {
  txtest::GatewayRoot root;
  txtest::ScopedEnv tarvex_root{"TARVEX_ROOT", root.path()};
  ASSERT_TRUE(txstate::EnsureStateDirs().ok());
  // Held in an optional so that reset() can destroy the lock in the middle of the test.
  std::optional<txstate::StateLock> first(std::in_place);
  ASSERT_TRUE(first->Acquire("static", 0).ok());
  EXPECT_TRUE(first->held());

  txstate::StateLock second;
  const auto start = std::chrono::steady_clock::now();
  Status waited = second.Acquire("static", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(second.busy());
  EXPECT_FALSE(second.held());
  // The lower bound shows that Acquire waited its full second, the upper one that it then gave up
  // promptly.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_NE(waited.reason().find(txstate::LockDir() + "/static"),
            std::string::npos)
      << waited.reason();
  EXPECT_NE(waited.reason().find("another command holds it"),
            std::string::npos);

  first.reset();
  // With no wait allowed, this passes only if the destructor has already released the lock.
  EXPECT_TRUE(second.Acquire("static", 0).ok());
  EXPECT_FALSE(second.busy());
  EXPECT_TRUE(second.held());
}

}  // namespace
