#include "lines/line_split.h"

#include <gtest/gtest.h>

namespace txlines {
namespace {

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
  const char* refused[] = {"a 'b", "a \"b", "\"a\\\"", "tail\\"};
  for (const char* line : refused) {
    SplitResult r = SplitWords(line);
    EXPECT_FALSE(r.ok) << line;
    EXPECT_TRUE(r.words.empty()) << line;
    EXPECT_FALSE(r.error.empty()) << line;
  }
}

}  // namespace
}  // namespace txlines
