/*
 * Feeds samples of iptables error output to the two parsing functions and compares the line number
 * and the message exactly. The samples are string literals, so the tests need neither iptables nor
 * any privileges.
 */
#include "tarvexd/restore_error.h"

#include <gtest/gtest.h>

namespace tarvexd {
namespace {

TEST(ParseRestoreErrorTest, BothFormsOfIptablesRestore) {
  struct {
    const char* err;
    int line;
    const char* message;
  } cases[] = {
      {"iptables-restore: line 3 failed: Bad rule (does a matching rule "
       "exist in that chain?).\n",
       3, "Bad rule (does a matching rule exist in that chain?)."},
      {"iptables-restore v1.8.9 (nf_tables): Couldn't load match `foo':No "
       "such file or directory\n\nError occurred at line: 7\nTry "
       "`iptables-restore -h' or 'iptables-restore --help' for more "
       "information.\n",
       7, "Couldn't load match `foo':No such file or directory"},
      {"iptables-restore v1.8.9 (nf_tables): unknown option \"--days\"\n"
       "Error occurred at line: 12\n",
       12, "unknown option \"--days\""},
      {"Bad argument `f'\nError occurred at line: 10\n", 10,
       "Bad argument `f'"},
      // Legacy iptables names only the COMMIT line, without a message.
      {"iptables-restore: line 5 failed\n", 5, "iptables-restore refused it"},
      // nf_tables: the kernel refused the rule.
      {"iptables-restore v1.8.9 (nf_tables): \nline 3: RULE_APPEND failed "
       "(Invalid argument): rule in chain useraccess\n",
       3, "RULE_APPEND failed (Invalid argument): rule in chain useraccess"},
      {"line 3: something else\n", 0, "line 3: something else"},
      {"iptables-restore: COMMIT expected at line 5\n", 0,
       "COMMIT expected at line 5"},
      {"", 0, "iptables-restore refused it"},
      {"line 1x failed\nError occurred at line: \n", 0,
       "line 1x failed; Error occurred at line:"},
  };
  for (const auto& c : cases) {
    RestoreError e = ParseRestoreError(c.err);
    EXPECT_EQ(e.line, c.line) << c.err;
    EXPECT_EQ(e.message, c.message) << c.err;
  }
}

TEST(IptablesMessageTest, OneLineWithoutProgramNameOrHint) {
  EXPECT_EQ(IptablesMessage("iptables: Bad rule (does a matching rule exist "
                            "in that chain?).\n",
                            "x"),
            "Bad rule (does a matching rule exist in that chain?).");
  // The first line loses everything up to its first ": ", and the hint line is dropped whole.
  EXPECT_EQ(IptablesMessage("iptables v1.8.9 (nf_tables): Chain 'NOPE' does "
                            "not exist\nTry `iptables -h' or 'iptables "
                            "--help' for more information.\n",
                            "x"),
            "Chain 'NOPE' does not exist");
  // A lone line break leaves no lines to join, so the fallback comes back unchanged.
  EXPECT_EQ(IptablesMessage("\n", "exited with status 4"),
            "exited with status 4");
}

}  // namespace
}  // namespace tarvexd
