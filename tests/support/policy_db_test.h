// The fixture of every test that needs a policy database: a database of the
// test's own on the private server, and a gateway root whose settings reach
// it.
#ifndef TARVEX_TESTS_SUPPORT_POLICY_DB_TEST_H_
#define TARVEX_TESTS_SUPPORT_POLICY_DB_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/harness.h"

namespace txtest {

// SetUp creates the database (or skips the test, failing it with
// TX_REQUIRE_DB=1, when there is no server) and writes
// /var/tarvex/mysql/settings that reach it under root_. TARVEX_ROOT of this
// process points at root_ for the test's lifetime, for code that runs in
// the test's own process; commands run as children are given it anyway.
class PolicyDbTest : public ::testing::Test {
 protected:
  void SetUp() final;
  // What a derived fixture adds to the set-up, run by SetUp once db_ and
  // its settings stand (never when the test is skipped).
  virtual void Prepare() {}

  // Writes the traffic-class files under root_: the interface settings
  // (/var/tarvex/ethernet/settings) and the mark-to-class lines
  // (/var/tarvex/traffic/match).
  void WriteMarkFiles(const std::string& settings,
                      const std::string& match) const;

  GatewayRoot root_;
  ScopedEnv tarvex_root_{"TARVEX_ROOT", root_.path()};
  std::unique_ptr<TestDatabase> db_;
};

}  // namespace txtest

#endif  // TARVEX_TESTS_SUPPORT_POLICY_DB_TEST_H_
