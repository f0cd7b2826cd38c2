// The command frame end to end, on real netfilter in a namespace of the
// test's own: a load installs exactly its rules or nothing, the journal of
// what a load applied lets its unload remove exactly that (also with a
// changed policy or no database), and the locks keep a login and a logout
// of one address apart.
#include "state/journal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lines/inverse.h"
#include "state/boot_id.h"
#include "state/locks.h"
#include "tests/support/db_proxy.h"
#include "tests/support/harness.h"
#include "tests/support/policies.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

using txtest::Contains;
using txtest::DbProxy;
using txtest::Env;
using txtest::NetNamespace;
using txtest::ProcessResult;
using Lines = std::vector<std::string>;

using txtest::kUser1;

constexpr const char* kPolicy = txtest::kWebAtWorkPolicy;

const char kStaticRows[] =
    "INSERT INTO ip_filter (fid, active, protocol, sip, action) VALUES "
    "(1, 'on', 'tcp', '10.0.0.1', 'ACCEPT'), (2, 'on', 'udp', '10.0.0.2', "
    "'ACCEPT')";

Lines Command(const std::string& name, const Lines& args = {}) {
  Lines argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Whether the host library beside txhost has the checked commit and the
// rule listing (older hosts run the plug-in without them).
bool HostHasOutcomes() {
  std::string dir = std::filesystem::path(TX_TXHOST).parent_path();
  void* lib = dlopen((dir + "/libtarvexd.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  bool has = dlsym(lib, "ipbatch_commit_checked") != nullptr &&
             dlsym(lib, "ipbatch_list_rules") != nullptr;
  dlclose(lib);
  return has;
}

class JournalTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    db_->Exec(kPolicy);
    root_.Write("/var/tarvex/userconf/.keep", "");
    root_.Write("/var/tarvex/proxy/settings",
                "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
    root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
    WriteMarkFiles("GREEN_DEV=eth0\nRED_DEV=eth1\n", "1=1:10\n");
    txtest::InstallCommandStubs(root_, root_.Path("/stubbin"),
                                root_.Path("/calls"));
  }

  ProcessResult Run(const Lines& argv, const NetNamespace& ns,
                    const Env& extra = {}) {
    Env env = txtest::AppliedRunEnv();
    for (const auto& [key, value] : extra) env[key] = value;
    return txtest::RunTxhost(argv, root_, env, &ns);
  }

  std::string JournalPath(const std::string& name) const {
    return root_.Path(std::string(txstate::kStateDir) + "/journal/" + name);
  }
  std::string UserJournal() const {
    return JournalPath(txstate::UserJournalName("user1", "192.168.1.10"));
  }

  // The journal at `path`; a test failure when there is none or it is
  // refused.
  static txstate::Journal ReadJournal(const std::string& path) {
    StatusOr<std::optional<txstate::Journal>> read =
        txstate::ReadJournalFile(path);
    if (!read.ok()) {
      ADD_FAILURE() << read.reason();
      return {};
    }
    if (!read->has_value()) {
      ADD_FAILURE() << "no journal at " << path;
      return {};
    }
    return **read;
  }
};

// Login, login, logout leaves nothing; the journal is the record of the
// last login (mode 0600, this boot) and goes with the logout.
TEST_F(JournalTest, LoginLoginLogoutLeavesNothing) {
  TX_NETNS_OR_SKIP(ns);
  const Lines before = ns->AllRules();
  ProcessResult r = Run(Command("loaduserrules", kUser1), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  const Lines logged_in = ns->AllRules();
  EXPECT_EQ(logged_in.size(), before.size() + 2 + 5);  // 2 policy, 5 proxy

  struct stat st;
  ASSERT_EQ(::lstat(UserJournal().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  txstate::Journal journal = ReadJournal(UserJournal());
  EXPECT_EQ(journal.boot, txstate::BootId());
  EXPECT_TRUE(journal.confirmed);
  EXPECT_EQ(journal.user, "user1");
  EXPECT_EQ(journal.address, "192.168.1.10");
  EXPECT_EQ(journal.lines.size(), 7u);

  r = Run(Command("loaduserrules", kUser1), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  EXPECT_EQ(ns->AllRules(), logged_in);

  r = Run(Command("unloaduserrules", kUser1), *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.") << r.err;
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_FALSE(std::filesystem::exists(UserJournal()));
}

// A policy changed while it is loaded: the unload removes what the load
// applied (the journal), and names each journal line the current policy
// lacks. For a user, the static filter and the marks.
TEST_F(JournalTest, PolicyChangedWhileLoadedLeavesNothing) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kStaticRows);
  const struct {
    Lines load;
    Lines unload;
    std::function<void()> change;
  } cases[] = {
      {Command("loaduserrules", kUser1), Command("unloaduserrules", kUser1),
       [&] { db_->Exec("UPDATE user_policy SET action = 'ACCEPT'"); }},
      {Command("loadstaticrules"), Command("unloadstaticrules"),
       [&] { db_->Exec("UPDATE ip_filter SET action = 'DROP'"); }},
      {Command("loadmarkrules"), Command("unloadmarkrules"),
       [&] { WriteMarkFiles("GREEN_DEV=eth0\nRED_DEV=eth1\n", "2=1:20\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load[0]);
    const Lines before = ns->AllRules();
    ProcessResult r = Run(c.load, *ns);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NE(ns->AllRules(), before);
    c.change();
    r = Run(c.unload, *ns);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ns->AllRules(), before);
    EXPECT_TRUE(Contains(
        r.out, "removed as the journal lists it, not in the current policy: "))
        << r.out;
  }
}

// A logout while the database is down still takes the user out (the journal
// needs no database) and replies its failure; once the server is back a
// second logout finds nothing left and succeeds.
TEST_F(JournalTest, LogoutWithTheDatabaseDown) {
  TX_NETNS_OR_SKIP(ns);
  const Lines before = ns->AllRules();
  ProcessResult r = Run(Command("loaduserrules", kUser1), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;

  {
    DbProxy down(db_->socket(), DbProxy::Mode::kStopped);
    root_.Write("/var/tarvex/mysql/settings", down.SettingsText(db_->name()));
    r = Run(Command("unloaduserrules", kUser1), *ns);
  }
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(txtest::ReplyOf(r).rfind("Unload User Rules Fail!", 0), 0u)
      << txtest::ReplyOf(r);
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_FALSE(std::filesystem::exists(UserJournal()));

  db_->WriteSettings(root_);
  r = Run(Command("unloaduserrules", kUser1), *ns);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ns->AllRules(), before);
}

// A dry-run unload reads a journal, previews its lines and keeps it. (A
// journal of an earlier boot: tests/lifecycle_test.cpp.)
TEST_F(JournalTest, DryRunKeepsTheJournal) {
  TX_NETNS_OR_SKIP(ns);
  // A dry run on a gateway without a state folder writes none.
  ProcessResult r =
      Run(Command("--dry-run", Command("loaduserrules", kUser1)), *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  EXPECT_FALSE(std::filesystem::exists(root_.Path(txstate::kStateDir)));
  r = Run(Command("loaduserrules", kUser1), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  txstate::Journal journal = ReadJournal(UserJournal());
  ASSERT_FALSE(journal.lines.empty());

  // Dry run: the journal's lines are previewed, nothing changes.
  const Lines logged_in = ns->AllRules();
  r = Run(Command("--dry-run", Command("unloaduserrules", kUser1)), *ns);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(
      r.out, "dry-run: " + *txlines::InverseLine(journal.lines.front())))
      << r.out;
  EXPECT_EQ(ns->AllRules(), logged_in);
  EXPECT_TRUE(std::filesystem::exists(UserJournal()));
}

// A journal of this boot that this system did not write: garbage, a line
// that adds no rule (its "take back" would run it as it stands), or a file
// that others could have written. Login and logout refuse it, naming it,
// and nothing of it runs; the rest of the logout still happens.
TEST_F(JournalTest, ForeignJournalIsRefusedAndNothingOfItRuns) {
  TX_NETNS_OR_SKIP(ns);
  const std::string boot = txstate::BootId();
  const std::string head = std::string(txstate::kJournalHeader) + "\nboot " +
                           boot +
                           "\nuser user1\naddress 192.168.1.10\nmac -t\n";
  const struct {
    const char* what;
    std::string text;
    int mode;
  } cases[] = {
      {"garbage", std::string("garbage\0\x01\n", 10), 0600},
      {"a policy line", head + "line iptables -P FORWARD DROP\n", 0600},
      {"a flush", head + "line iptables -F fwdpolicy\n", 0600},
      {"a delete", head + "line iptables -D fwdpolicy -j ACCEPT\n", 0600},
      {"writable by others",
       head + "line iptables -A fwdpolicy -s 10.9.9.9 -j ACCEPT\n", 0666},
      // 0 stands for "nobody" (65534): a file of another user, not root.
      {"another user's",
       head + "line iptables -A fwdpolicy -s 10.9.9.9 -j ACCEPT\n", 0},
  };
  ASSERT_EQ(ns->Exec({"iptables", "-A", "fwdpolicy", "-s", "10.9.9.9", "-j",
                      "ACCEPT"})
                .exit_code,
            0);
  ASSERT_TRUE(txstate::EnsureStateDirs().ok());
  for (const auto& c : cases) {
    const Lines before = ns->AllRules();
    for (const char* command : {"loaduserrules", "unloaduserrules"}) {
      std::filesystem::remove(UserJournal());
      txtest::WriteFile(UserJournal(), c.text, c.mode);
      ::chmod(UserJournal().c_str(), c.mode == 0 ? 0600 : c.mode);
      if (c.mode == 0 && ::chown(UserJournal().c_str(), 65534, 65534) != 0) {
        ADD_FAILURE() << "cannot give the journal to nobody";
      }
      ProcessResult r = Run(Command(command, kUser1), *ns);
      EXPECT_EQ(r.exit_code, 1) << c.what << " " << command << r.out;
      EXPECT_TRUE(Contains(txtest::ReplyOf(r), UserJournal()))
          << c.what << " " << command << txtest::ReplyOf(r);
      EXPECT_EQ(ns->AllRules(), before) << c.what << " " << command;
    }
  }
}

// Without the gateway's chains every line is refused: each load fails with
// the refused lines as its reason, and nothing is applied.
TEST_F(JournalTest, ChainsMissingFailsEveryLoad) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kStaticRows);
  ASSERT_EQ(ns->Exec({"iptables-restore"}, {},
                     "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n"
                     ":OUTPUT ACCEPT [0:0]\nCOMMIT\n*mangle\n"
                     ":PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n"
                     ":FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
                     ":POSTROUTING ACCEPT [0:0]\nCOMMIT\n")
                .exit_code,
            0);
  const Lines before = ns->AllRules();
  const struct {
    Lines command;
    const char* failure;
  } cases[] = {
      {Command("loadstaticrules"), "Load Static Rules Fail!"},
      {Command("loadmarkrules"), "Load Match Rules Fail!"},
      {Command("loaduserrules", kUser1), "Load User Rules Fail!"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Run(c.command, *ns);
    EXPECT_EQ(r.exit_code, 1) << c.command[0] << r.err;
    const std::string reply = txtest::ReplyOf(r);
    EXPECT_EQ(reply.rfind(c.failure, 0), 0u) << reply;
    EXPECT_TRUE(Contains(reply, "rules refused")) << reply;
    EXPECT_EQ(ns->AllRules(), before) << c.command[0];
  }
  // A refused user login told the proxy services "load" before its one
  // commit, and "unload" after it failed; it left no journal.
  Lines told;
  for (const txtest::Call& call : txtest::RecordedCalls(root_.Path("/calls"))) {
    told.push_back(txtest::JoinCall(call, " "));
  }
  EXPECT_EQ(
      told,
      (Lines{"tarvexmsg squidset user1 load", "tarvexmsg imset user1 load",
             "tarvexmsg p3scanset user1 load", "tarvexmsg sipset user1 load",
             "tarvexmsg squidset user1 unload", "tarvexmsg imset user1 unload",
             "tarvexmsg p3scanset user1 unload",
             "tarvexmsg sipset user1 unload"}));
  EXPECT_FALSE(std::filesystem::exists(UserJournal()));
}

// A static filter with one row that netfilter refuses: the load fails and
// the filter loaded before it stays in place, whole and in order.
TEST_F(JournalTest, RefusedRowKeepsTheEarlierFilter) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(kStaticRows);
  ProcessResult r = Run(Command("loadstaticrules"), *ns);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Lines loaded = ns->ChainRules("filter", "fwdpolicy");
  ASSERT_EQ(loaded.size(), 2u);

  db_->Exec(
      "INSERT INTO ip_filter (fid, active, protocol, sip, action) VALUES "
      "(3, 'on', 'tcp', '10.0.0.3', 'NOSUCHTARGET')");
  r = Run(Command("loadstaticrules"), *ns);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(Contains(txtest::ReplyOf(r), "rules refused"))
      << txtest::ReplyOf(r);
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"), loaded);

  // The journal still describes what is loaded.
  db_->Exec("DELETE FROM ip_filter");
  r = Run(Command("unloadstaticrules"), *ns);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ns->ChainRules("filter", "fwdpolicy").empty());
}

// A login whose policy rules were applied but whose proxy rules netfilter
// refuses (a port it does not take): the login takes back its first commit
// before it fails, and no journal is left.
TEST_F(JournalTest, RefusedProxyRuleTakesBackThePolicyRules) {
  TX_NETNS_OR_SKIP(ns);
  // The policy rules land in useraccess; the proxies' chain is gone, so
  // netfilter refuses the proxy rules of the second commit.
  root_.Write("/var/tarvex/proxy/settings",
              "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
  ASSERT_EQ(ns->Exec({"iptables", "-D", "INPUT", "-j", "proxyinput"}).exit_code,
            0);
  ASSERT_EQ(ns->Exec({"iptables", "-X", "proxyinput"}).exit_code, 0);
  const Lines before = ns->AllRules();
  ProcessResult r = Run(Command("loaduserrules", kUser1), *ns);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(Contains(txtest::ReplyOf(r), "rules refused"))
      << txtest::ReplyOf(r);
  EXPECT_TRUE(Contains(r.err, "proxyinput")) << r.err;
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_FALSE(std::filesystem::exists(UserJournal()));
}

// A state folder that is a link (or cannot be made): a load refuses to run,
// naming the folder, and applies nothing; an unload still removes what the
// current policy describes and says why it had no journal.
TEST_F(JournalTest, StateFolderThatIsALink) {
  TX_NETNS_OR_SKIP(ns);
  const std::string state = root_.Path(txstate::kStateDir);
  std::filesystem::create_directories(root_.Path("/elsewhere"));
  std::filesystem::create_directories(
      std::filesystem::path(state).parent_path());
  std::filesystem::create_symlink(root_.Path("/elsewhere"), state);
  const Lines before = ns->AllRules();
  ProcessResult r = Run(Command("loaduserrules", kUser1), *ns);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(Contains(txtest::ReplyOf(r), state + " is not a folder"))
      << txtest::ReplyOf(r);
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_TRUE(std::filesystem::is_empty(root_.Path("/elsewhere")));

  r = Run(Command("unloaduserrules", kUser1), *ns);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(Contains(txtest::ReplyOf(r), state + " is not a folder"))
      << txtest::ReplyOf(r);
  EXPECT_EQ(ns->AllRules(), before);
}

// A login whose journal cannot be written (the journal folder full, in a
// mount namespace of its own) after its rules and its layer-7 part were
// built: the rules are taken back, l7rule keeps no row of it, and a journal
// of an earlier login stays as it was. The first and a second login.
TEST_F(JournalTest, JournalThatCannotBeWrittenLeavesNoScheduleRows) {
  TX_NETNS_OR_SKIP(ns);
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  db_->Exec(
      "INSERT INTO account VALUES ('u7', 'on', 'off', '1');"
      "INSERT INTO user_policy (user, service, time, action) VALUES "
      "('u7', 'web', 'worktime', 'DROP'), ('u7', 'apps', 'worktime', "
      "'DROP');"
      "INSERT INTO service VALUES (2, 'apps');"
      "INSERT INTO service_policy VALUES (2, 'L7', 'grp');"
      "INSERT INTO L7_segment VALUES ('grp', 'NULL', 'group', '0'),"
      " ('f', 'grp', 'ftp', '1')");
  const Lines args = {"-u", "u7", "-p", "192.168.1.10"};
  const char kRows[] = "SELECT userip, l7name FROM l7rule ORDER BY l7name";
  const std::string dir =
      root_.Path(std::string(txstate::kStateDir) + "/journal");
  const std::string journal =
      JournalPath(txstate::UserJournalName("u7", "192.168.1.10"));
  const std::string saved = root_.Path("/saved-journal");
  ASSERT_TRUE(txstate::EnsureStateDirs().ok());
  for (const bool second : {false, true}) {
    const char* what = second ? "second login" : "first login";
    if (second) {
      ASSERT_EQ(Run(Command("loaduserrules", args), *ns).exit_code, 0);
      std::filesystem::copy_file(
          journal, saved, std::filesystem::copy_options::overwrite_existing);
    }
    const Lines before = ns->AllRules();
    const auto rows = db_->Query(kRows);
    // The journal folder becomes a full tmpfs holding what it held.
    Lines argv = {"unshare",
                  "-m",
                  "sh",
                  "-c",
                  "mount -t tmpfs -o size=16k,mode=0700 tmpfs \"$0\" && "
                  "{ [ ! -f \"$1\" ] || cp \"$1\" \"$2\"; } && "
                  "head -c 1M /dev/zero > \"$0/fill\" 2>/dev/null; "
                  "shift 2; exec \"$@\"",
                  dir,
                  second ? saved : "",
                  journal,
                  TX_TXHOST,
                  "--plugin",
                  TX_PLUGIN,
                  "loaduserrules"};
    argv.insert(argv.end(), args.begin(), args.end());
    Env env = txtest::AppliedRunEnv();
    env["TARVEX_ROOT"] = root_.path();
    ProcessResult r = ns->Exec(argv, env);
    EXPECT_EQ(r.exit_code, 1) << what << r.out << r.err;
    EXPECT_TRUE(Contains(txtest::ReplyOf(r),
                         "Load User Rules Fail!cannot "
                         "write "))
        << what << txtest::ReplyOf(r);
    EXPECT_EQ(ns->AllRules(), before) << what;
    EXPECT_EQ(db_->Query(kRows), rows) << what;
    if (second) {
      EXPECT_EQ(txtest::ReadFile(journal), txtest::ReadFile(saved));
    } else {
      EXPECT_FALSE(std::filesystem::exists(journal));
    }
  }
  ProcessResult r = Run(Command("unloaduserrules", args), *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.") << r.err;
  EXPECT_TRUE(db_->Query(kRows).empty());
}

// A state folder (or its journal or lock folder) that others can write:
// they could swap journals or lock files. A load refuses to run, naming
// the folder, and applies nothing.
TEST_F(JournalTest, StateFolderThatOthersCanWrite) {
  TX_NETNS_OR_SKIP(ns);
  ASSERT_TRUE(txstate::EnsureStateDirs().ok());
  for (const std::string& dir :
       {txstate::StateDir(), txstate::JournalDir(), txstate::LockDir()}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const Lines before = ns->AllRules();
    ProcessResult r = Run(Command("loaduserrules", kUser1), *ns);
    EXPECT_EQ(r.exit_code, 1) << dir << r.err;
    EXPECT_TRUE(Contains(txtest::ReplyOf(r), dir + " can be written by "))
        << txtest::ReplyOf(r);
    EXPECT_EQ(ns->AllRules(), before) << dir;
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  }
  EXPECT_EQ(txtest::ReplyOf(Run(Command("loaduserrules", kUser1), *ns)),
            "Load User Rules.");
}

// A normal logout with the proxies on, and a logout of a user who never
// logged in: every line on standard error names the rule it is about.
TEST_F(JournalTest, EveryReportNamesItsRule) {
  TX_NETNS_OR_SKIP(ns);
  ProcessResult r = Run(Command("loaduserrules", kUser1), *ns);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int run = 0; run < 2; ++run) {
    r = Run(Command("unloaduserrules", kUser1), *ns);
    // The first logout deletes exactly what its journal lists: no delete of
    // a rule the login never installed, so nothing is "already absent".
    if (run == 0) {
      EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.");
      EXPECT_FALSE(Contains(r.err, "already absent")) << r.err;
    }
    for (const std::string& line : txtest::Lines(r.err)) {
      if (line.rfind("reply: ", 0) == 0) continue;
      EXPECT_EQ(line.rfind("ipbatch: ", 0), 0u) << line;
      EXPECT_TRUE(Contains(line, "iptables -")) << line;
    }
  }
}

// An unload without a journal that met absent rules checks that none of
// the user's address is left in the gateway's chains, and names those that
// are (here one of an older version, with a meaning of its own).
TEST_F(JournalTest, LeftoverOfAnOlderVersionIsNamed) {
  if (!HostHasOutcomes()) {
    GTEST_SKIP() << "the host library lists no rules and reports no outcomes";
  }
  TX_NETNS_OR_SKIP(ns);
  ASSERT_EQ(ns->Exec({"iptables", "-A", "useraccess", "-s", "192.168.1.10",
                      "-j", "ACCEPT"})
                .exit_code,
            0);
  ProcessResult r = Run(Command("unloaduserrules", kUser1), *ns);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(Contains(txtest::ReplyOf(r),
                       "-A useraccess -s 192.168.1.10/32 -j ACCEPT"))
      << txtest::ReplyOf(r);
}

// A login waits while its address's lock is held (here by the test).
TEST_F(JournalTest, LoginWaitsForTheLockOfItsAddress) {
  ASSERT_TRUE(txstate::EnsureStateDirs().ok());
  std::optional<txstate::StateLock> held(std::in_place);
  ASSERT_TRUE(held->Acquire(txstate::AddressLockName("192.168.1.10"), 0).ok());
  const std::string record = root_.Path("/record");
  auto login = std::async(std::launch::async, [&] {
    return txtest::RunTxhost(
        Command("loaduserrules", kUser1), root_,
        txtest::RecordRunEnv(record, root_.Path("/stubbin")));
  });
  EXPECT_EQ(login.wait_for(std::chrono::milliseconds(500)),
            std::future_status::timeout);
  EXPECT_TRUE(txtest::RecordedLines(record).empty());
  held.reset();
  ProcessResult r = login.get();
  EXPECT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
}

}  // namespace
