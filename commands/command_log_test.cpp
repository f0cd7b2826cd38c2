// The command's line in the system log, as RunCommand sends it.
#include "commands/command_log.h"

#include <gtest/gtest.h>

#include "commands/run_command.h"
#include "tests/support/harness.h"
#include "tests/support/syslog_listener.h"

namespace {

using txtest::SyslogFields;

// Only the verb decides: -A and -I count as added, -D as removed, even when "-t mangle" stands
// before it. -N and -F touch chains, not rules, and count as neither, so these six lines give 2
// and 2.
TEST(CountRuleChangesTest, CountsAddsAndDeletes) {
  const std::vector<CommandBatch::Applied> applied = {
      {"iptables -A useraccess -s 10.0.0.1 -j ACCEPT", "", false},
      {"iptables -I proxyinput 1 -s 10.0.0.1 -j DROP", "", false},
      {"iptables -t mangle -D authmangle -s 10.0.0.1 -j MARK", "", true},
      {"iptables -D useraccess -s 10.0.0.2 -j ACCEPT", "", false},
      {"iptables -N chain", "", false},
      {"iptables -F chain", "", false},
  };
  RuleChanges changes = CountRuleChanges(applied);
  EXPECT_EQ(changes.added, 2);
  EXPECT_EQ(changes.removed, 2);
}

// The mark commands fail with "Match" in their text but are named "mark", so a name cannot be
// derived from the words. A success text such as "Load User Rules." belongs to no command and
// gives "".
TEST(CommandNameOfTest, NamesTheSixCommands) {
  EXPECT_EQ(CommandNameOf("Load User Rules Fail!"), "loaduserrules");
  EXPECT_EQ(CommandNameOf("Unload User Rules Fail!"), "unloaduserrules");
  EXPECT_EQ(CommandNameOf("Load Static Rules Fail!"), "loadstaticrules");
  EXPECT_EQ(CommandNameOf("Unload Static Rules Fail!"), "unloadstaticrules");
  EXPECT_EQ(CommandNameOf("Load Match Rules Fail!"), "loadmarkrules");
  EXPECT_EQ(CommandNameOf("Unload Match Rules Fail!"), "unloadmarkrules");
  EXPECT_EQ(CommandNameOf("Load User Rules."), "");
}

// Gives each test its own root directory and a syslog listener, with the dry run and record
// variables left without a value, since a run in either mode sends no line.
class CommandLogTest : public ::testing::Test {
 protected:
  // Declared first because members are built in this order and the TARVEX_ROOT value and the
  // listener below both take its path; it is also destroyed last.
  txtest::GatewayRoot root_;
  txtest::ScopedEnv tarvex_root_{"TARVEX_ROOT", root_.path()};
  txtest::ScopedEnv dry_run_{"TARVEX_DRY_RUN", std::nullopt};
  txtest::ScopedEnv record_{"TARVEX_IPBATCH_RECORD", std::nullopt};
  txtest::SyslogListener listener_{root_.path()};

  // Runs RunCommand quietly with `body`.
  template <typename Body>
  int Run(std::string& reply, const char* failure_text, Body body) {
    txtest::StdoutCapture quiet;
    return RunCommand(reply, failure_text, body);
  }
};

// Covers the three ways a command ends: success, a thrown Exception, and a body that returns 1
// itself. The lines are taken together after the third run and matched by position.
TEST_F(CommandLogTest, OneLinePerCommandWithItsFields) {
  std::string reply;
  ASSERT_EQ(Run(reply, "Load User Rules Fail!",
                [&] {
                  NoteCommandSubject("alice", "192.168.1.10", "-t");
                  // Set directly, as no batch runs here. Current() is not null because RunCommand
                  // creates its scope before it calls the body.
                  CommandLogScope::Current()->changes = RuleChanges{3, 1};
                  reply = "Load User Rules.";
                  return 0;
                }),
            0);
  ASSERT_EQ(Run(reply, "Unload User Rules Fail!",
                [&]() -> int {
                  NoteCommandSubject("bob", "-t", "00:16:3e:00:00:28");
                  // RunCommand catches this and returns 1 with the message as the reason. The
                  // lambda has to spell out its int result: with no return statement it would be
                  // deduced as void.
                  throw Exception("canot open mysql connection");
                }),
            1);
  ASSERT_EQ(Run(reply, "Load User Rules Fail!",
                [&] {
                  reply = "usage: -u user_name is not null!";
                  // No exception this time, so RunCommand hands the reply itself to Finish as the
                  // reason.
                  return 1;
                }),
            1);
  std::vector<std::string> lines = listener_.Take();
  ASSERT_EQ(lines.size(), 3u);

  // A syslog priority is facility times 8 plus severity: 3 * 8 + 6 = 30 is daemon at info level,
  // and the failed run's 3 * 8 + 3 = 27 is daemon at error level.
  EXPECT_EQ(lines[0].rfind("<30>", 0), 0u) << lines[0];
  std::map<std::string, std::string> ok = SyslogFields(lines[0]);
  EXPECT_EQ(ok["command"], "loaduserrules");
  EXPECT_EQ(ok["user"], "alice");
  EXPECT_EQ(ok["address"], "192.168.1.10");
  EXPECT_EQ(ok["mac"], "");
  EXPECT_EQ(ok["result"], "ok");
  EXPECT_EQ(ok["added"], "3");
  EXPECT_EQ(ok["removed"], "1");
  EXPECT_FALSE(ok["ms"].empty());
  // Asked with count because operator[] would insert the missing key and return an empty string.
  EXPECT_EQ(ok.count("reason"), 0u);

  EXPECT_EQ(lines[1].rfind("<27>", 0), 0u) << lines[1];
  std::map<std::string, std::string> failed = SyslogFields(lines[1]);
  EXPECT_EQ(failed["command"], "unloaduserrules");
  EXPECT_EQ(failed["address"], "");
  EXPECT_EQ(failed["mac"], "00:16:3e:00:00:28");
  EXPECT_EQ(failed["result"], "failed");
  EXPECT_EQ(failed["reason"], "canot open mysql connection");

  std::map<std::string, std::string> usage = SyslogFields(lines[2]);
  EXPECT_EQ(usage["result"], "failed");
  EXPECT_EQ(usage["reason"], "usage: -u user_name is not null!");
  EXPECT_EQ(usage.count("user"), 0u);  // refused before the arguments
}

TEST_F(CommandLogTest, SyslogOffDryRunAndRecordModeSendNone) {
  std::string reply;
  // The body notes no SYSLOG setting, so what the file says at the time of each run decides.
  auto body = [&] { return 0; };
  {
    root_.Write("/var/tarvex/sysrulesloader/settings", "SYSLOG=off\n");
    EXPECT_EQ(Run(reply, "Load Static Rules Fail!", body), 0);
  }
  // Switched on again so that the silence of the next two runs can only come from their mode
  // variable.
  root_.Write("/var/tarvex/sysrulesloader/settings", "SYSLOG=on\n");
  {
    txtest::ScopedEnv dry("TARVEX_DRY_RUN", "1");
    EXPECT_EQ(Run(reply, "Load Static Rules Fail!", body), 0);
  }
  {
    txtest::ScopedEnv record("TARVEX_IPBATCH_RECORD", root_.Path("/record"));
    EXPECT_EQ(Run(reply, "Load Static Rules Fail!", body), 0);
  }
  EXPECT_TRUE(listener_.Take().empty());
  // A bad value leaves it at its default, on.
  root_.Write("/var/tarvex/sysrulesloader/settings", "SYSLOG=maybe\n");
  EXPECT_EQ(Run(reply, "Load Static Rules Fail!", body), 0);
  // The one line received here also shows that the listener was able to hear the runs that sent
  // nothing.
  EXPECT_EQ(listener_.Take().size(), 1u);
}

}  // namespace
