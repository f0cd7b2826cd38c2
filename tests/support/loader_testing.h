// Test support for in-process loader tests: the rule texts of a whole
// loader and what a call queues with ipbatch (recorded, never applied).
// Used by unit tests only.
#ifndef TARVEX_TESTS_SUPPORT_LOADER_TESTING_H_
#define TARVEX_TESTS_SUPPORT_LOADER_TESTING_H_

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin/exception.h"
#include "rules/rule_loader.h"
#include "tests/support/harness.h"

namespace txtest {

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

// The message of the Exception that `run` throws, or "(no exception)".
inline std::string ThrownMessage(const std::function<void()>& run) {
  try {
    run();
  } catch (const Exception& e) {
    return e.message;
  }
  return "(no exception)";
}

// Whether `text` begins with `prefix`.
inline bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace txtest

#endif  // TARVEX_TESTS_SUPPORT_LOADER_TESTING_H_
