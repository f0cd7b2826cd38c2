// The plug-in's system log end to end: txhost runs the user commands in a
// namespace with a real database, and a socket of the test's own at
// TARVEX_ROOT/dev/log receives one line per command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/policies.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"
#include "tests/support/syslog_listener.h"

namespace {

using txtest::ProcessResult;
using Lines = std::vector<std::string>;

// Each test gets a gateway root filled from the example tree, with settings that reach its own
// database. Commands run as child processes against that root, inside the namespace the test
// passes in.
class SyslogTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    // The trailing "/." copies the folder's contents into the existing root, not the folder
    // itself. The copy comes before the settings and scripts below, so that theirs are the files
    // that remain.
    ProcessResult copied = txtest::RunProcess(
        {"cp", "-a", txtest::SourcePath("gateway/example/."), root_.path()});
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    db_->WriteSettings(root_);
    // Both programs are replaced by scripts that do nothing and succeed, so their outcome can't
    // decide a command's result.
    root_.InstallScript("/usr/bin/tarvexmsg", "exit 0\n");
    root_.InstallScript("/usr/bin/tarvex/l7rule", "exit 0\n");
  }
  ProcessResult Txhost(Lines args, const txtest::NetNamespace& ns) {
    return txtest::RunTxhost(args, root_, txtest::AppliedRunEnv(), &ns);
  }
};

Lines With(const char* command, const Lines& args) {
  Lines all = {command};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TEST_F(SyslogTest, OneLinePerCommandForASuccessAndAFailure) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(txtest::kWebAtWorkPolicy);
  // Bound before the first command, since a datagram sent to a path with no socket is lost.
  txtest::SyslogListener listener(root_.path());

  ProcessResult login = Txhost(With("loaduserrules", txtest::kUser1), *ns);
  ASSERT_EQ(login.exit_code, 0) << login.err;
  // The policy has an account for user1 only, so this login fails. The -m has no value after it,
  // which is why the mac field is expected empty below.
  ProcessResult ghost = Txhost(
      {"loaduserrules", "-u", "ghost", "-p", "192.168.1.77", "-m", "-t"}, *ns);
  ASSERT_EQ(ghost.exit_code, 1) << ghost.err;
  ProcessResult logout = Txhost(With("unloaduserrules", txtest::kUser1), *ns);
  ASSERT_EQ(logout.exit_code, 0) << logout.err;
  ProcessResult usage = Txhost({"unloaduserrules", "-u", "user1"}, *ns);
  ASSERT_EQ(usage.exit_code, 1) << usage.err;

  // RunTxhost waits for each process to end, so one Take finds the lines of all four runs in the
  // order they ran.
  Lines lines = listener.Take();
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  std::map<std::string, std::string> in = txtest::SyslogFields(lines[0]);
  // The number is facility times 8 plus severity: 3 * 8 + 6 = 30 is daemon at info, and the
  // failure's 27 is daemon at error.
  EXPECT_EQ(lines[0].rfind("<30>", 0), 0u) << lines[0];
  EXPECT_EQ(in["command"], "loaduserrules");
  EXPECT_EQ(in["user"], "user1");
  EXPECT_EQ(in["address"], "192.168.1.10");
  EXPECT_EQ(in["mac"], "00:11:22:33:44:55");
  EXPECT_EQ(in["result"], "ok");
  EXPECT_FALSE(in["ms"].empty());
  // Absence is checked with count, because operator[] would insert an empty value and could not
  // tell a missing field from an empty one.
  EXPECT_EQ(in.count("reason"), 0u);
  EXPECT_EQ(in["removed"], "0");
  // The count is kept rather than written as a fixed number; the logout's removed field is
  // compared with it. A missing or non-numeric field gives 0 and fails the next check.
  const int added = std::atoi(in["added"].c_str());
  EXPECT_GT(added, 0) << lines[0];

  std::map<std::string, std::string> failed = txtest::SyslogFields(lines[1]);
  EXPECT_EQ(lines[1].rfind("<27>", 0), 0u) << lines[1];
  EXPECT_EQ(failed["command"], "loaduserrules");
  EXPECT_EQ(failed["user"], "ghost");
  EXPECT_EQ(failed["address"], "192.168.1.77");
  EXPECT_EQ(failed["mac"], "");
  EXPECT_EQ(failed["result"], "failed");
  EXPECT_EQ(failed["reason"], "no such account") << lines[1];

  std::map<std::string, std::string> out = txtest::SyslogFields(lines[2]);
  EXPECT_EQ(out["command"], "unloaduserrules");
  EXPECT_EQ(out["user"], "user1");
  EXPECT_EQ(out["result"], "ok");
  // The logout takes back every rule the login added.
  EXPECT_EQ(out["added"], "0") << lines[2];
  EXPECT_EQ(out["removed"], std::to_string(added)) << lines[2];

  // A wrong number of arguments is refused before the arguments are read.
  std::map<std::string, std::string> refused = txtest::SyslogFields(lines[3]);
  EXPECT_EQ(refused["command"], "unloaduserrules");
  EXPECT_EQ(refused["result"], "failed");
  EXPECT_EQ(refused["reason"], txtest::ReplyOf(usage)) << lines[3];
  EXPECT_EQ(refused.count("user"), 0u);

  // The commands' own traces and replies are as they were.
  EXPECT_EQ(txtest::ReplyOf(login), "Load User Rules.");
  EXPECT_EQ(txtest::ReplyOf(logout), "Unload User Rules.");

  // Each command is a new process, so the changed setting applies from the next run. The earlier
  // Take emptied the queue, so any line found now would come from this login.
  root_.Write("/var/tarvex/sysrulesloader/settings", "SYSLOG=off\n");
  ASSERT_EQ(Txhost(With("loaduserrules", txtest::kUser1), *ns).exit_code, 0);
  EXPECT_TRUE(listener.Take().empty());
}

}  // namespace
