// Fault injection on real netfilter: the database connection cut at every
// statement of a login, a logout and a static load, and a policy folder
// that cannot be written. A load ends either with its full rule set and a
// success reply, or with the chains as they were and a failure reply; an
// unload either with everything removed and a success reply, or with a
// failure reply, after which a second run removes the rest. Never a
// success reply with missing, untimed or widened rules.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "state/journal.h"
#include "tests/support/db_proxy.h"
#include "tests/support/harness.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"
#include "tests/support/policies.h"

namespace {

using txtest::DbProxy;
using txtest::Env;
using txtest::NetNamespace;
using txtest::ProcessResult;
using Lines = std::vector<std::string>;

const Lines kLogin = {
    "loaduserrules",    "-u", "user1", "-p", "192.168.1.10", "-m",
    "00:11:22:33:44:55"};
const Lines kLogout = {
    "unloaduserrules",  "-u", "user1", "-p", "192.168.1.10", "-m",
    "00:11:22:33:44:55"};

constexpr const char* kPolicy = txtest::kWebAndAppsPolicy;

// Two static filters: the one loaded before, and the one that replaces it
// (with a time window).
const char kOldFilter[] =
    "DELETE FROM ip_filter;"
    "INSERT INTO ip_filter (fid, active, protocol, sip, action) VALUES "
    "(1, 'on', 'tcp', '10.0.0.1', 'ACCEPT')";
const char kNewFilter[] =
    "DELETE FROM ip_filter;"
    "INSERT INTO ip_filter (fid, active, protocol, sip, dip, action, time) "
    "VALUES (1, 'on', 'tcp', '10.0.0.1', '10.9.0.1', 'DROP', '1'),"
    "(2, 'on', 'udp', '10.0.0.2', '', 'DROP', '')";

bool Failed(const ProcessResult& r, const std::string& failure_text) {
  return r.exit_code == 1 && txtest::ReplyOf(r).rfind(failure_text, 0) == 0;
}

class FailClosedTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    db_->Exec(kPolicy);
    root_.Write("/var/tarvex/userconf/.keep", "");
    root_.Write("/var/tarvex/proxy/settings",
                "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
    root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
    txtest::InstallCommandStubs(root_, root_.Path("/stubbin"),
                                root_.Path("/calls"));
  }

  ProcessResult Run(const Lines& argv, const NetNamespace& ns) {
    return txtest::RunTxhost(argv, root_, txtest::AppliedRunEnv(), &ns);
  }

  // Runs `argv` with the database reached through a proxy that stops before
  // its n-th command (0: never). *statements gets what reached the server.
  ProcessResult RunCut(const Lines& argv, const NetNamespace& ns, int n,
                       Lines* statements = nullptr) {
    DbProxy proxy(db_->socket());
    proxy.StopBeforeCommand(n);
    root_.Write("/var/tarvex/mysql/settings", proxy.SettingsText(db_->name()));
    ProcessResult r = Run(argv, ns);
    if (statements != nullptr) *statements = proxy.Statements();
    db_->WriteSettings(root_);
    return r;
  }
};

// The connection cut before each statement of a login, a logout and a
// static load in turn.
TEST_F(FailClosedTest, ConnectionCutAtEveryStatement) {
  TX_NETNS_OR_SKIP(ns);
  const Lines before = ns->AllRules();

  // What a whole login installs, and the statements of each command.
  Lines login_statements, logout_statements, load_statements;
  ProcessResult r = RunCut(kLogin, *ns, 0, &login_statements);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Lines logged_in = ns->AllRules();
  ASSERT_EQ(logged_in.size(), before.size() + 2 + 5);
  r = RunCut(kLogout, *ns, 0, &logout_statements);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(ns->AllRules(), before);

  for (size_t n = 1; n <= login_statements.size(); ++n) {
    const std::string label = "login cut before " + login_statements[n - 1];
    r = RunCut(kLogin, *ns, int(n));
    if (r.exit_code == 0) {
      EXPECT_EQ(ns->AllRules(), logged_in) << label << "\n" << r.out;
    } else {
      EXPECT_TRUE(Failed(r, "Load User Rules Fail!")) << label << r.err;
      EXPECT_EQ(ns->AllRules(), before) << label;
      // Neither schedule rows nor a journal of the login that was taken
      // back.
      EXPECT_TRUE(db_->Query("SELECT * FROM l7rule").empty()) << label;
      EXPECT_FALSE(std::filesystem::exists(
          root_.Path(std::string(txstate::kStateDir) + "/journal/" +
                     txstate::UserJournalName("user1", "192.168.1.10"))))
          << label;
    }
    r = Run(kLogout, *ns);
    EXPECT_EQ(r.exit_code, 0) << label << r.err;
    ASSERT_EQ(ns->AllRules(), before) << label;
  }

  for (size_t n = 1; n <= logout_statements.size(); ++n) {
    const std::string label = "logout cut before " + logout_statements[n - 1];
    r = Run(kLogin, *ns);
    ASSERT_EQ(ns->AllRules(), logged_in) << label << r.err;
    r = RunCut(kLogout, *ns, int(n));
    if (r.exit_code == 0) {
      EXPECT_EQ(ns->AllRules(), before) << label;
    } else {
      EXPECT_TRUE(Failed(r, "Unload User Rules Fail!")) << label << r.err;
      r = Run(kLogout, *ns);
      EXPECT_EQ(r.exit_code, 0) << label << r.err;
    }
    ASSERT_EQ(ns->AllRules(), before) << label;
  }

  // The static load replaces a filter loaded before it.
  db_->Exec(kOldFilter);
  ASSERT_EQ(Run({"loadstaticrules"}, *ns).exit_code, 0);
  const Lines old_filter = ns->AllRules();
  db_->Exec(kNewFilter);
  r = RunCut({"loadstaticrules"}, *ns, 0, &load_statements);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Lines new_filter = ns->AllRules();
  ASSERT_NE(new_filter, old_filter);
  for (size_t n = 1; n <= load_statements.size(); ++n) {
    const std::string label =
        "static load cut before " + load_statements[n - 1];
    db_->Exec(kOldFilter);
    ASSERT_EQ(Run({"loadstaticrules"}, *ns).exit_code, 0) << label;
    ASSERT_EQ(ns->AllRules(), old_filter) << label;
    db_->Exec(kNewFilter);
    r = RunCut({"loadstaticrules"}, *ns, int(n));
    if (r.exit_code == 0) {
      EXPECT_EQ(ns->AllRules(), new_filter) << label;
    } else {
      EXPECT_TRUE(Failed(r, "Load Static Rules Fail!")) << label << r.err;
      EXPECT_EQ(ns->AllRules(), old_filter) << label;
    }
  }
  std::printf(
      "figure: cuts: %zu of a login, %zu of a logout, %zu of a "
      "static load\n",
      login_statements.size(), logout_statements.size(),
      load_statements.size());
}

// The policy folder missing, read-only (in a mount namespace of its own),
// full (a small tmpfs), and a link at the policy file's place: the login
// installs the whole policy or nothing.
TEST_F(FailClosedTest, PolicyFolderThatCannotBeWritten) {
  TX_NETNS_OR_SKIP(ns);
  const Lines before = ns->AllRules();
  ProcessResult r = Run(kLogin, *ns);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Lines logged_in = ns->AllRules();
  ASSERT_EQ(Run(kLogout, *ns).exit_code, 0);

  const std::string dir = root_.Path("/var/tarvex/userconf");
  const std::string file = dir + "/user1_192.168.1.10";
  const std::string outside = root_.Path("/outside");
  const struct {
    const char* what;
    std::function<void()> spoil;
    Lines wrapper;  // runs the login in a mount namespace of its own
  } cases[] = {
      {"missing", [&] { std::filesystem::remove_all(dir); }, {}},
      {"a link at the file's place",
       [&] {
         txtest::WriteFile(outside, "web worktime ACCEPT 1\r\n", 0644);
         std::filesystem::create_directories(dir);
         std::filesystem::create_symlink(outside, file);
       },
       {}},
      {"read-only",
       [&] { std::filesystem::create_directories(dir); },
       {"unshare", "-m", "sh", "-c",
        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
        "exec \"$@\"",
        dir}},
      {"full",
       [&] { std::filesystem::create_directories(dir); },
       {"unshare", "-m", "sh", "-c",
        "mount -t tmpfs -o size=4k tmpfs \"$0\" && "
        "head -c 1M /dev/zero > \"$0/fill\" 2>/dev/null; exec \"$@\"",
        dir}},
  };
  for (const auto& c : cases) {
    if (!c.wrapper.empty() && ::geteuid() != 0) {
      std::printf("note: the %s case needs root; left out\n", c.what);
      continue;
    }
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::remove(outside);
    c.spoil();
    Lines argv = c.wrapper;
    argv.insert(argv.end(), {TX_TXHOST, "--plugin", TX_PLUGIN});
    argv.insert(argv.end(), kLogin.begin(), kLogin.end());
    Env env = txtest::AppliedRunEnv();
    env["TARVEX_ROOT"] = root_.path();
    r = ns->Exec(argv, env);
    if (r.exit_code == 0) {
      EXPECT_EQ(ns->AllRules(), logged_in) << c.what << "\n" << r.out;
    } else {
      EXPECT_TRUE(Failed(r, "Load User Rules Fail!")) << c.what << r.err;
      EXPECT_EQ(ns->AllRules(), before) << c.what;
    }
    // The file outside the folder is never read as the policy.
    if (std::filesystem::exists(outside)) {
      EXPECT_EQ(txtest::ReadFile(outside), "web worktime ACCEPT 1\r\n")
          << c.what;
    }
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    r = Run(kLogout, *ns);
    EXPECT_EQ(ns->AllRules(), before) << c.what << r.err;
  }
}

}  // namespace
