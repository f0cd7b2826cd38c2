#include "tarvexd/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tarvexd {
namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Uses the CPU for about two to three seconds of wall time, then prints
// "done".
const char kBusy[] =
    "end=$(( $(date +%s) + 3 )); while [ \"$(date +%s)\" -lt \"$end\" ]; "
    "do :; done; echo done";

// A program whose CPU time stops growing (asleep, stopped, waiting with its
// outputs closed, ignoring SIGTERM, or behind a wrapper that waits for it)
// is ended with SIGKILL once the limit (1 s) has passed without growth, and
// soon after; one that ends in time is not touched, and one that keeps
// working (itself, or behind a wrapper script that waits for it) runs past
// the limit to its end.
TEST(ChildProcessTest, TheTimeLimitEndsAHungProgramNeverAWorkingOne) {
  const std::string busy_behind_wrapper =
      std::string("sh -c '") + kBusy + "'; echo wrapped";
  const struct {
    std::string script;
    bool timed_out;
    int status;
    std::string out;
    double at_least, below;  // seconds
  } cases[] = {
      {"echo started; sleep 30", true, 128 + 9, "started\n", 0.9, 3.0},
      {"trap '' TERM; sleep 30", true, 128 + 9, "", 0.9, 3.0},
      {"exec >&- 2>&-; sleep 30", true, 128 + 9, "", 0.9, 3.0},
      {"echo stopping; kill -STOP $$; echo resumed", true, 128 + 9,
       "stopping\n", 0.9, 3.0},
      {"sh -c 'kill -STOP $$'; echo wrapped", true, 128 + 9, "", 0.9, 3.0},
      {"echo done; exit 3", false, 3, "done\n", 0.0, 1.0},
      {kBusy, false, 0, "done\n", 1.5, 10.0},
      {busy_behind_wrapper, false, 0, "done\nwrapped\n", 1.5, 10.0},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    ProgramResult r = RunProgram({"sh", "-c", c.script}, {}, 1);
    double seconds = SecondsSince(start);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.timed_out, c.timed_out) << c.script;
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_GE(seconds, c.at_least) << c.script;
    EXPECT_LT(seconds, c.below) << c.script;
  }
}

// Whether `pid` is gone (or only a zombie left for its new parent).
bool Gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.compare(close, 4, ") Z ") == 0;
}

// A descendant that left the child's process group (setsid) is ended with
// the hung child all the same.
TEST(ChildProcessTest, AHungProgramIsEndedWithDescendantsOutsideItsGroup) {
  ProgramResult r = RunProgram(
      {"sh", "-c", "setsid sh -c 'echo $$; exec sleep 30' & wait"}, {}, 1);
  EXPECT_TRUE(r.timed_out);
  std::string pid = r.out.substr(0, r.out.find('\n'));
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = Gone(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "process " << pid << " still runs";
}

}  // namespace
}  // namespace tarvexd
