// The leak checkers themselves: a plug-in that leaks must fail its run, so
// that a clean run of the suite means something.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/harness.h"

namespace {

using txtest::Contains;

TEST(LeakCheckTest, WhatAPluginLeavesBehindFailsTheRun) {
  // command_host sees a descriptor or a child that a command leaves.
  const struct {
    const char* command;
    const char* said;
  } resources[] = {
      {"leakfile", "command_host: left open: fd "},
      {"leakchild", "command_host: left a child process behind"},
  };
  for (const auto& c : resources) {
    txtest::ProcessResult r = txtest::RunProcess(
        {TX_COMMAND_HOST, "--plugin", TX_LEAK_CANARY, c.command});
    EXPECT_EQ(r.exit_code, 3) << c.command << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, c.said)) << c.command << "\n" << r.err;
  }

  // Lost memory needs LeakSanitizer (the sanitizer build) or valgrind
  // (TX_VALGRIND=1); without either there is nothing to see it.
#ifdef TX_SANITIZED
  const bool checked = true;
#else
  const bool checked = txtest::UnderValgrind();
#endif
  if (!checked) return;
  txtest::ProcessResult r =
      txtest::RunProcess({TX_TXHOST, "--plugin", TX_LEAK_CANARY, "leakmemory"});
  EXPECT_NE(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "reply: leaked 64 bytes")) << r.err;
  EXPECT_TRUE(Contains(r.err, "LeakSanitizer: detected memory leaks") ||
              Contains(r.err, "64 bytes in 1 blocks are definitely lost"))
      << r.err;
  // A finding must not look like a command's own failure (status 1).
  const char* options = std::getenv("ASAN_OPTIONS");
  if (txtest::UnderValgrind() ||
      (options != nullptr && Contains(options, "exitcode=99"))) {
    EXPECT_EQ(r.exit_code, 99) << r.err;
  }
}

}  // namespace
