/*
 * Checks the text side of reporting with tables of input and expected output, one loop per table.
 * The first two tests cover the escaping and quoting of report.h, the quoting also by a round trip
 * through SplitWords. The last two cover the applied form of a rewritten line and the chain name
 * of a deleted rule, where an empty string is the expected answer for "nothing to report".
 */
#include "tarvexd/report.h"

#include <gtest/gtest.h>

#include "tarvexd/apply.h"
#include "tarvexd/iptables_runner.h"
#include "lines/line_split.h"

namespace tarvexd {
using txlines::SplitResult;
using txlines::SplitWords;
namespace {

TEST(EscapeControlsTest, EveryControlCharacterBecomesVisible) {
  const struct {
    // A std::string rather than a C string, because one case holds a NUL in the middle and needs
    // its length given.
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain -s 1.2.3.4 'quoted' \\x", "plain -s 1.2.3.4 'quoted' \\x"},
      {std::string("a\0b", 3), "a\\0b"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes of UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.shown);
}

// A quoted word reads back as itself through the executor's splitter.
TEST(QuoteWordTest, QuotesOnlyWhatNeedsItAndReadsBack) {
  const struct {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"--weekdays", "--weekdays"},
      {"Mon,Tue", "Mon,Tue"},
      {"192.168.1.0/24", "192.168.1.0/24"},
      {"!", "!"},
      {"TAR VEX: ", "'TAR VEX: '"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteWord(c.word), c.quoted);
    // The leading "x " makes the quoted word the second of two, so the empty word, quoted as '',
    // must come back as a word of its own and not vanish.
    SplitResult back = SplitWords("x " + QuoteWord(c.word));
    ASSERT_TRUE(back.ok) << c.word;
    EXPECT_EQ(back.words, (std::vector<std::string>{"x", c.word}));
  }
}

TEST(AppliedAsTest, OnlyRewrittenLinesGetAnAppliedForm) {
  const struct {
    const char* line;
    // Empty when the line needs no rewriting or is no iptables command. The other cases add
    // --kerneltz, turn --days into --weekdays or move "!" before its option.
    const char* applied;
  } cases[] = {
      {"iptables -A fwdpolicy -p tcp -m time --timestart 08:00 --days Mon,Tue "
       "-j DROP",
       "iptables -A fwdpolicy -p tcp -m time --kerneltz --timestart 08:00 "
       "--weekdays Mon,Tue -j DROP"},
      {"iptables -t mangle -A qosup -d ! 10.1.1.1 -j MARK --set-mark 1",
       "iptables -t mangle -A qosup ! -d 10.1.1.1 -j MARK --set-mark 1"},
      {"iptables -A x -j LOG --log-prefix \"A B\" -m time --days Mon",
       "iptables -A x -j LOG --log-prefix 'A B' -m time --kerneltz "
       "--weekdays Mon"},
      {"iptables -A useraccess -s 1.2.3.4 -j ACCEPT", ""},
      {"echo -m time --days Mon", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppliedAsIfRewritten(c.line), c.applied) << c.line;
  }
}

TEST(DeletedRuleChainTest, NamesTheChainOfADeleteByRule) {
  const struct {
    // The words after "iptables". A -D that is the last word has no chain after it and gives the
    // empty string, also when it is really the value of --comment.
    std::vector<std::string> words;
    const char* chain;
  } cases[] = {
      {{"-D", "useraccess", "-s", "1.2.3.4", "-j", "ACCEPT"}, "useraccess"},
      {{"--delete", "qosup", "-j", "MARK"}, "qosup"},
      {{"-s", "1.2.3.4", "-D", "x", "-j", "ACCEPT"}, "x"},
      {{"-D", "useraccess", "3"}, ""},  // by number: not an absent rule
      {{"-A", "useraccess", "-m", "comment", "--comment", "-D"}, ""},
      {{"-F", "useraccess"}, ""},
      {{"-D"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeletedRuleChain(c.words), c.chain)
        << testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace tarvexd
