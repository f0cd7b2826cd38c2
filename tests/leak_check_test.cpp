// The leak checkers themselves: a plug-in that leaks must fail its run, so
// that a clean run of the suite means something.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/harness.h"

namespace {

TEST(LeakCheckTest, ALeakInAPluginFailsTheRun) {
#ifdef TX_SANITIZED
  const bool checked = true;
#else
  const bool checked = txtest::UnderValgrind();
#endif
  if (!checked) GTEST_SKIP() << "no leak checker in this run";
  txtest::ProcessResult r =
      txtest::RunProcess({TX_TXHOST, "--plugin", TX_LEAK_CANARY, "leak"});
  EXPECT_NE(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("reply: leaked 64 bytes"), std::string::npos) << r.err;
  const bool reported =
      r.err.find("LeakSanitizer: detected memory leaks") != std::string::npos ||
      r.err.find("64 bytes in 1 blocks are definitely lost") !=
          std::string::npos;
  EXPECT_TRUE(reported) << r.err;
  // A finding must not look like a command's own failure (status 1).
  const char* options = std::getenv("ASAN_OPTIONS");
  if (txtest::UnderValgrind() ||
      (options != nullptr &&
       std::string(options).find("exitcode=99") != std::string::npos)) {
    EXPECT_EQ(r.exit_code, 99) << r.err;
  }
}

}  // namespace
