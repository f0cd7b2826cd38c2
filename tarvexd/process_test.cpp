#include "tarvexd/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvexd {
namespace {

// The time limit holds whatever the program does with its outputs, and a
// program that ignores SIGTERM is killed; one that ends in time is not
// touched.
TEST(ChildProcessTest, TimeLimitEndsTheProgramAndWhatItStarted) {
  const struct {
    const char* script;
    bool timed_out;
    int status;
    const char* out;
  } cases[] = {
      {"echo started; sleep 30", true, 128 + 15, "started\n"},
      {"trap '' TERM; sleep 30", true, 128 + 9, ""},
      {"exec >&- 2>&-; sleep 30", true, 128 + 15, ""},
      {"echo done; exit 3", false, 3, "done\n"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    ProgramResult r = RunProgram({"sh", "-c", c.script}, {}, 1);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.timed_out, c.timed_out) << c.script;
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_LT(seconds, 4.0) << c.script;
  }
}

}  // namespace
}  // namespace tarvexd
