/*
 * Checks the way of a queued line to iptables-restore: parsing, grouping by table, rendering and
 * the length limits. The grouping test builds its input with ParseQueuedLine, so it relies on the
 * parser as well. The rendering test compares the exact text and then reads it back with
 * ReadLikeRestore, a small model of restore's word reader, so a quoting change must satisfy both.
 */
#include "tarvexd/restore_input.h"

#include <gtest/gtest.h>

#include "lines/line_split.h"

namespace tarvexd {
namespace {

struct ParseCase {
  const char* line;
  // A null here also means that the words aren't compared; such a case only asks for ok == false
  // and some reason.
  const char* table;  // nullptr: refused
  std::vector<std::string> words;
};

TEST(ParseQueuedLineTest, FindsTableAndRefusesNonIptablesLines) {
  const ParseCase cases[] = {
      {"iptables -A  useraccess -s 1.2.3.4 -j ACCEPT",
       "filter",
       {"-A", "useraccess", "-s", "1.2.3.4", "-j", "ACCEPT"}},
      {"iptables -A authmangle -t mangle -s 1.2.3.4 -j MARK --set-mark  0x1",
       "mangle",
       {"-A", "authmangle", "-s", "1.2.3.4", "-j", "MARK", "--set-mark",
        "0x1"}},
      {"iptables --table mangle -A qosup", "mangle", {"-A", "qosup"}},
      {"iptables --table=raw -A x", "raw", {"-A", "x"}},
      {"iptables -tmangle -A x", "mangle", {"-A", "x"}},
      // Only the first table option counts; iptables itself refuses a second.
      {"iptables -t mangle -A x -t nat", "mangle", {"-A", "x", "-t", "nat"}},
      {"iptables -A x -m comment --comment 'two words'",
       "filter",
       {"-A", "x", "-m", "comment", "--comment", "two words"}},
      {"echo -A x", nullptr, {}},
      {"/sbin/iptables -A x", nullptr, {}},
      {"", nullptr, {}},
      {"iptables", nullptr, {}},
      {"iptables -t mangle", nullptr, {}},
      {"iptables -A x -t", nullptr, {}},
      {"iptables -t 'fil ter' -A x", nullptr, {}},
      {"iptables -t '' -A x", nullptr, {}},
      {"iptables -A x --comment 'a\nb'", nullptr, {}},
      {"iptables -A x --comment 'open", nullptr, {}},
  };
  for (const ParseCase& c : cases) {
    ParsedLine p = ParseQueuedLine(c.line);
    if (c.table == nullptr) {
      EXPECT_FALSE(p.ok) << c.line;
      EXPECT_FALSE(p.error.empty()) << c.line;
      // A refused line promises nothing about its table and words, and comparing against the null
      // table would be invalid.
      continue;
    }
    EXPECT_TRUE(p.ok) << c.line << ": " << p.error;
    EXPECT_EQ(p.table, c.table) << c.line;
    EXPECT_EQ(p.words, c.words) << c.line;
  }
}

TEST(GroupByTableTest, KeepsQueueOrderWithinTablesAndSkipsRefusedLines) {
  std::vector<ParsedLine> lines = {
      ParseQueuedLine("iptables -A a"),
      ParseQueuedLine("iptables -t mangle -A m1"),
      ParseQueuedLine("junk"),
      ParseQueuedLine("iptables -A b"),
      ParseQueuedLine("iptables -t mangle -A m2"),
      ParseQueuedLine("iptables -t raw -A r"),
  };
  std::vector<TableGroup> groups = GroupByTable(lines);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].table, "filter");
  EXPECT_EQ(groups[0].lines, (std::vector<size_t>{0, 3}));
  EXPECT_EQ(groups[1].table, "mangle");
  EXPECT_EQ(groups[1].lines, (std::vector<size_t>{1, 4}));
  EXPECT_EQ(groups[2].table, "raw");
  EXPECT_EQ(groups[2].lines, (std::vector<size_t>{5}));
}

// The restore reader splits at blanks outside double quotes, and inside them
// takes a backslash as escaping the next character. This reads a rendered
// line back the same way, so the table below checks the round trip too.
std::vector<std::string> ReadLikeRestore(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // in_word is kept apart from word.empty() so that a pair of quotes with nothing between them
  // still counts as a word.
  bool in_word = false, quoted = false, escaped = false;
  for (char c : line) {
    if (quoted) {
      if (escaped) {
        word.push_back(c);
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      // Opening a quote starts a word at once; for "" the closing quote follows, the word stays
      // empty, and the next blank stores it.
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  // The last word is stored by the '\n' that ends a rendered line. Without that line end it would
  // be missing from the result.
  return words;
}

TEST(RenderRestoreLineTest, QuotesOnlyWhatRestoreWouldMisread) {
  struct {
    std::vector<std::string> words;
    const char* rendered;
  } cases[] = {
      {{"-A", "x", "-j", "LOG", "--log-prefix", "TARVEX"},
       "-A x -j LOG --log-prefix TARVEX\n"},
      {{"-A", "x", "--comment", "a b"}, "-A x --comment \"a b\"\n"},
      {{"-A", "x", "--comment", "q\"uo\\te"},
       "-A x --comment \"q\\\"uo\\\\te\"\n"},
      {{"-A", "x", "--comment", ""}, "-A x --comment \"\"\n"},
      {{"-A", "x", "--comment", "it's\ttab"}, "-A x --comment \"it's\ttab\"\n"},
      {{"-A", "x", "!", "-s", "1.2.3.4"}, "-A x ! -s 1.2.3.4\n"},
      // A first word never passes for a restore directive.
      {{"COMMIT"}, "\"COMMIT\"\n"},
      {{"*nat", "-A"}, "\"*nat\" -A\n"},
      {{":x", "-"}, "\":x\" -\n"},
      {{"#c"}, "\"#c\"\n"},
  };
  for (const auto& c : cases) {
    std::string rendered = RenderRestoreLine(c.words);
    EXPECT_EQ(rendered, c.rendered);
    // Guards against an expected text in the table that is itself misquoted: the words must
    // survive the trip, whatever the text looks like.
    EXPECT_EQ(ReadLikeRestore(rendered), c.words) << rendered;
  }
}

TEST(FitsRestoreTest, LongLinesAndWordsGoElsewhere) {
  // Exactly at the word limit of 1000; the whole line has 1006 characters with its line end. One
  // more character in the word, below, is refused on the word alone.
  std::vector<std::string> ok = {"-A", "x", std::string(1000, 'w')};
  EXPECT_TRUE(FitsRestore(ok, RenderRestoreLine(ok)));
  std::vector<std::string> long_word = {"-A", "x", std::string(1001, 'w')};
  EXPECT_FALSE(FitsRestore(long_word, RenderRestoreLine(long_word)));
  std::vector<std::string> long_line = {"-A", "x"};
  // Each word is 9 characters and a blank, so the line comes to 4 + 900 * 10 + 1 = 9005
  // characters. That is over the limit of 8192 although no single word is long.
  for (int i = 0; i < 900; ++i) long_line.push_back("-s1.2.3.4");
  EXPECT_FALSE(FitsRestore(long_line, RenderRestoreLine(long_line)));
}

}  // namespace
}  // namespace tarvexd
