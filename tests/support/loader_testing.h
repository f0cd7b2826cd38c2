// Test support for in-process loader tests: a private database reached
// through TARVEX_ROOT, the rule texts of a whole loader, and what a call
// queues with ipbatch (recorded, never applied). Used by unit tests only.
#ifndef TARVEX_RULES_LOADER_TESTING_H_
#define TARVEX_RULES_LOADER_TESTING_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rules/rule_loader.h"
#include "tests/support/harness.h"

namespace txtest {

// A fixture whose loaders connect to a database of the test's own: SetUp
// creates it (or skips), writes its settings under a gateway root of the
// test and points TARVEX_ROOT there for the test's lifetime.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TX_DB_OR_SKIP(db);
    db_ = std::move(db);
    db_->WriteSettings(root_);
    env_.emplace("TARVEX_ROOT", root_.path());
  }

  std::unique_ptr<TestDatabase> db_;
  GatewayRoot root_;
  std::optional<ScopedEnv> env_;
};

// Every rule text of every item of `loader`, in walk order.
inline std::vector<std::string> AllTexts(RuleLoader& loader) {
  std::vector<std::string> texts;
  for (bool more = loader.GoFirst(); more; more = loader.GoNext()) {
    for (std::string& text : loader.BuildRule()) texts.push_back(text);
  }
  return texts;
}

// The lines that `run` queues with ipbatch, and "commit" per commit, as the
// executor's record mode writes them; record mode applies nothing.
inline std::vector<std::string> Recorded(const std::function<void()>& run) {
  TempDir dir;
  const std::string file = dir.path() + "/record";
  {
    ScopedEnv record("TARVEX_IPBATCH_RECORD", file);
    ScopedEnv no_dry_run("TARVEX_DRY_RUN", std::nullopt);
    run();
  }
  return RecordedLines(file);
}

// What `run` writes to standard output.
inline std::string Stdout(const std::function<void()>& run) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  run();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace txtest

#endif  // TARVEX_RULES_LOADER_TESTING_H_
