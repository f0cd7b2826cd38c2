#include "tarvexd/cpu_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tarvexd {
namespace {

// Fields are counted after the last ')', whatever the name holds; a line
// without ')' or with too few numeric fields is not read.
TEST(CpuWatchTest, ParseStatCountsFieldsAfterTheLastParenthesis) {
  const std::string tail =
      " 101 0 0 0 7 5 3 4 20 0 1 0 98260 3133440 394 18446744073709551615 "
      "9 9 9\n";
  const struct {
    std::string line;
    bool ok;
    pid_t ppid;
    unsigned long long cpu, start;
  } cases[] = {
      {"16109 (cat) R 16107 16107 24754 0 -1 4194304" + tail, true, 16107, 12,
       98260},
      {"42 (a b) (c)) S 1 42 42 0 -1 4194304" + tail, true, 1, 12, 98260},
      {"42 (x) Z 0 0 0 0 -1 0 0 0 0 0 4294967296 1 0 0 20 0 1 0 7 0 0 0", true,
       0, 4294967297ULL, 7},
      {"42 cat R 1 1 1 0 -1 4194304" + tail, false, 0, 0, 0},
      {"42 (cat) R 1 1 1 0 -1 4194304 101 0 0 0 0 7", false, 0, 0, 0},
      {"42 (cat) R x 1 1 0 -1 4194304" + tail, false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::optional<StatFields> f = ParseStat(c.line);
    ASSERT_EQ(f.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(f->ppid, c.ppid) << c.line;
    EXPECT_EQ(f->cpu, c.cpu) << c.line;
    EXPECT_EQ(f->start, c.start) << c.line;
  }
}

// This process's own line parses, with its real parent.
TEST(CpuWatchTest, ParseStatReadsThisProcess) {
  FILE* file = std::fopen("/proc/self/stat", "r");
  ASSERT_NE(file, nullptr);
  std::string line;
  for (int c; (c = std::fgetc(file)) != EOF;)
    line.push_back(static_cast<char>(c));
  std::fclose(file);
  std::optional<StatFields> f = ParseStat(line);
  ASSERT_TRUE(f.has_value()) << line;
  EXPECT_EQ(f->ppid, getppid());
  EXPECT_GT(f->start, 0u);
}

}  // namespace
}  // namespace tarvexd
