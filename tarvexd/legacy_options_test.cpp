#include "tarvexd/legacy_options.h"

#include <gtest/gtest.h>

#include "lines/line_split.h"

namespace tarvexd {
using txlines::SplitResult;
using txlines::SplitWords;
namespace {

// The rewritten rule; *changed tells whether RewriteLegacyOptions said so.
std::string Rewritten(const std::string& rule, bool* changed) {
  std::vector<std::string> words = SplitWords(rule).words;
  *changed = RewriteLegacyOptions(&words);
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

TEST(RewriteLegacyOptionsTest, Table) {
  struct {
    const char* rule;
    const char* applied;  // nullptr: unchanged
  } cases[] = {
      {"-A x -m time --timestart 08:00 --timestop 18:00 --days Mon,Tue "
       "-m mac --mac-source 00:11:22:33:44:55 -j DROP",
       "-A x -m time --kerneltz --timestart 08:00 --timestop 18:00 "
       "--weekdays Mon,Tue -m mac --mac-source 00:11:22:33:44:55 -j DROP"},
      {"-A x -m time --days Sun,Sat",
       "-A x -m time --kerneltz --weekdays Sun,Sat"},
      {"-A x --match time --days Mon -j ACCEPT",
       "-A x --match time --kerneltz --weekdays Mon -j ACCEPT"},
      // A zone already chosen stays; days are still renamed.
      {"-A x -m time --utc --days Mon", "-A x -m time --utc --weekdays Mon"},
      {"-A x -m time --kerneltz --weekdays Mon", nullptr},
      // --days outside a time match is not ours to touch.
      {"-A x -m comment --comment --days", nullptr},
      {"-A x -j LOG --log-prefix TARVEX", nullptr},
      // Two time matches: each gets its zone.
      {"-A x -m time --days Mon -m time --days Tue",
       "-A x -m time --kerneltz --weekdays Mon -m time --kerneltz --weekdays "
       "Tue"},
      // Negation written after the option moves in front of it.
      {"-A x -p tcp -s 192.168.1.5 -d ! 10.1.1.1 --dport 25 -j DROP",
       "-A x -p tcp -s 192.168.1.5 ! -d 10.1.1.1 --dport 25 -j DROP"},
      {"-A x -p tcp --dport ! 25", "-A x -p tcp ! --dport 25"},
      {"-A x ! -s 1.2.3.4 -j ACCEPT", nullptr},
      {"-A x -p tcp --syn ! -s 1.2.3.4", nullptr},
      {"-A x -m state ! --state NEW", nullptr},
  };
  for (const auto& c : cases) {
    bool changed = false;
    EXPECT_EQ(Rewritten(c.rule, &changed), c.applied ? c.applied : c.rule)
        << c.rule;
    EXPECT_EQ(changed, c.applied != nullptr) << c.rule;
  }
}

}  // namespace
}  // namespace tarvexd
