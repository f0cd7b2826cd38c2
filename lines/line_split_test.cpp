/*
 * Pins down the splitting rules: which words come out, which lines are refused, and which bytes
 * each span covers. Inputs are C++ literals, so a doubled backslash in a case is a single one in
 * the line.
 */
#include "lines/line_split.h"

#include <gtest/gtest.h>

namespace txlines {
namespace {

// An empty list means a line without words, which still splits; an empty string in the list is a
// word made by a pair of quotes.
struct SplitCase {
  const char* line;
  std::vector<std::string> words;
};

TEST(SplitWordsTest, SplitsLikeAShellWithoutExpanding) {
  const SplitCase cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"iptables -A  x", {"iptables", "-A", "x"}},  // two blanks: no empty word
      {" lead and trail  ", {"lead", "and", "trail"}},
      {"--log-prefix \"TARVEX\"", {"--log-prefix", "TARVEX"}},
      {"a\"b c\"d", {"ab cd"}},
      {"'single $x \\ \"kept\"'", {"single $x \\ \"kept\""}},
      {"\"in \\\"dq\\\" \\\\ \\$ \\a\"", {"in \"dq\" \\ $ \\a"}},
      {"out\\ side \\'q\\'", {"out side", "'q'"}},
      {"'' \"\" x", {"", "", "x"}},
      {"join\\\ned", {"joined"}},
      {"line\nbreak", {"line", "break"}},
      {"$HOME * ~ ; | & > `id` #c",
       {"$HOME", "*", "~", ";", "|", "&", ">", "`id`", "#c"}},
  };
  for (const SplitCase& c : cases) {
    SplitResult r = SplitWords(c.line);
    EXPECT_TRUE(r.ok) << c.line << ": " << r.error;
    EXPECT_EQ(r.words, c.words) << c.line;
  }
}

TEST(SplitWordsTest, RefusesUnterminatedQuotesAndTrailingBackslash) {
  // The third input is "a\" as bytes: the backslash escapes the second quote, so the opening one
  // is never closed.
  const char* refused[] = {"a 'b", "a \"b", "\"a\\\"", "tail\\"};
  for (const char* line : refused) {
    SplitResult r = SplitWords(line);
    EXPECT_FALSE(r.ok) << line;
    // In the first two inputs the word a was complete before the failure and must be gone again.
    EXPECT_TRUE(r.words.empty()) << line;
    EXPECT_FALSE(r.error.empty()) << line;
  }
}

TEST(SplitWordsTest, SpansCoverEachWordWithItsQuotes) {
  const std::string line = R"( -A  'a b'\ c "" x)";
  SplitResult r = SplitWords(line);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.spans.size(), r.words.size());
  std::vector<std::string> raw;
  // The second word starts at byte 5 and ends before 13, so its raw text keeps the quotes and the
  // backslash; the last word ends at the line's end, 18.
  for (const WordSpan& s : r.spans) {
    raw.push_back(line.substr(s.begin, s.end - s.begin));
  }
  EXPECT_EQ(raw,
            (std::vector<std::string>{"-A", R"('a b'\ c)", R"("")", "x"}));
}

}  // namespace
}  // namespace txlines
