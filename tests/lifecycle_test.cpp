// The life of a session around the commands, on real netfilter in a
// namespace of the test's own: the journal written ahead of every commit
// (the process killed before and after each program it runs), journals of
// an earlier boot taken back where present, odd journals refused at once
// and by name, one key per MAC, bounded lock waits, and a logout that
// still does everything it can, in order, when a step fails.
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

#include "state/boot_id.h"
#include "state/journal.h"
#include "state/locks.h"
#include "tests/support/harness.h"
#include "tests/support/policies.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

using txtest::Contains;
using txtest::Env;
using txtest::NetNamespace;
using txtest::ProcessResult;
using Lines = std::vector<std::string>;

using txtest::kUser1;

const char kStaticRows[] =
    "INSERT INTO ip_filter (fid, active, protocol, sip, action) VALUES "
    "(1, 'on', 'tcp', '10.0.0.1', 'ACCEPT'), (2, 'on', 'udp', '10.0.0.2', "
    "'ACCEPT')";
const char kL7Rows[] = "SELECT userip, l7name FROM l7rule";

Lines Command(const std::string& name, const Lines& args = {}) {
  Lines argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class LifecycleTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    db_->Exec(txtest::kWebAndAppsPolicy);
    db_->Exec(kStaticRows);
    root_.Write("/var/tarvex/userconf/.keep", "");
    root_.Write("/var/tarvex/proxy/settings",
                "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
    root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
    WriteMarkFiles("GREEN_DEV=eth0\nRED_DEV=eth1\n", "1=1:10\n");
    // The outside programs, iptables-restore among them, as one stub that
    // logs each run (and each restore input) in order and can kill the
    // command's process before or after the run.
    bin_ = root_.Path("/killbin");
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(root_.Path("/usr/bin/tarvex"));
    InstallStub(bin_ + "/iptables-restore", "iptables-restore",
                txtest::FindProgram("iptables-restore"));
    InstallStub(root_.Path("/usr/bin/tarvexmsg"), "tarvexmsg", "");
    InstallStub(root_.Path("/usr/bin/tarvex/l7rule"), "l7rule", "");
  }

  void InstallStub(const std::string& path, const std::string& name,
                   const std::string& real) {
    const std::string dir = root_.Path("/kill");
    std::filesystem::create_directories(dir);
    txtest::WriteFile(
        path,
        "#!/bin/sh\n"
        "dir='" +
            dir +
            "'\n"
            "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
            "echo \"$n\" > \"$dir/count\"\n"
            "at=$(cat \"$dir/at\" 2>/dev/null || echo 0)\n"
            "when=$(cat \"$dir/when\" 2>/dev/null || echo none)\n"
            "printf '%s %s\\n' '" +
            name + "' \"$*\" >> \"$dir/order\"\n" +
            (real.empty() ? ""
                          : "input=$(cat)\n"
                            "printf '%s\\n' \"$input\" | sed 's/^/  /' >> "
                            "\"$dir/order\"\n") +
            "if [ \"$n\" = \"$at\" ] && [ \"$when\" = before ]; then\n"
            "  kill -9 \"$PPID\"; exit 1\n"
            "fi\n" +
            (real.empty() ? "rc=0\n"
                          : "printf '%s\\n' \"$input\" | '" + real +
                                "' \"$@\"; rc=$?\n") +
            "if [ \"$n\" = \"$at\" ] && [ \"$when\" = after ]; then\n"
            "  kill -9 \"$PPID\"\n"
            "fi\n"
            "exit $rc\n",
        0755);
  }

  // The next command run is killed at its program run `at` ("before" or
  // "after" it); 0 kills none. The run count and the order log restart.
  void KillAt(int at, const char* when) {
    root_.Write("/kill/at", std::to_string(at) + "\n");
    root_.Write("/kill/when", std::string(when) + "\n");
    std::filesystem::remove(root_.Path("/kill/count"));
    std::filesystem::remove(root_.Path("/kill/order"));
  }
  int ProgramRuns() const {
    return std::atoi(root_.Read("/kill/count").c_str());
  }
  std::string Order() const { return root_.Read("/kill/order"); }

  ProcessResult Run(const Lines& argv, const NetNamespace& ns,
                    const Env& extra = {}) {
    Env env = txtest::AppliedRunEnv();
    env["PATH"] = txtest::PathWith(bin_);
    for (const auto& [key, value] : extra) env[key] = value;
    return txtest::RunTxhost(argv, root_, env, &ns);
  }

  std::string JournalDir() const {
    return root_.Path(std::string(txstate::kStateDir) + "/journal");
  }
  std::string JournalPath(const std::string& name) const {
    return JournalDir() + "/" + name;
  }
  std::string User1Journal() const {
    return JournalPath(txstate::UserJournalName("user1", "192.168.1.10"));
  }
  // The journal files (temporary ones too) in the journal folder.
  Lines JournalFiles() const {
    Lines names;
    if (!std::filesystem::exists(JournalDir())) return names;
    for (const auto& entry :
         std::filesystem::directory_iterator(JournalDir())) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  std::string bin_;
};

// The process killed before and after each outside program it runs
// (iptables-restore for every commit, tarvexmsg, l7rule): afterwards the
// matching unload leaves the six chains as before the test, no journal and
// no l7rule row. A login, a relogin after a policy change, a logout and a
// static load.
TEST_F(LifecycleTest, KilledAtEveryProgramRunTheUnloadLeavesNothing) {
  TX_NETNS_OR_SKIP(ns);
  const Lines before = ns->AllRules();
  const Lines login = Command("loaduserrules", kUser1);
  const Lines logout = Command("unloaduserrules", kUser1);
  auto policy = [&](const char* action) {
    db_->Exec(std::string("UPDATE user_policy SET action = '") + action +
              "' WHERE service = 'web'");
  };
  const struct {
    const char* what;
    std::function<void()> setup;
    Lines command;
    Lines unload;
  } cases[] = {
      {"login", [&] { policy("DROP"); }, login, logout},
      {"relogin after a policy change",
       [&] {
         policy("DROP");
         ASSERT_EQ(txtest::ReplyOf(Run(login, *ns)), "Load User Rules.");
         policy("ACCEPT");
       },
       login, logout},
      {"logout",
       [&] {
         policy("DROP");
         ASSERT_EQ(txtest::ReplyOf(Run(login, *ns)), "Load User Rules.");
       },
       logout, logout},
      {"static load", [] {}, Command("loadstaticrules"),
       Command("unloadstaticrules")},
  };
  for (const auto& c : cases) {
    // How many programs the command runs when nothing kills it.
    KillAt(0, "none");
    c.setup();
    KillAt(0, "none");
    ProcessResult whole = Run(c.command, *ns);
    ASSERT_EQ(whole.exit_code, 0) << c.what << whole.err;
    const int runs = ProgramRuns();
    ASSERT_GE(runs, 1) << c.what;
    Run(c.unload, *ns);
    ASSERT_EQ(ns->AllRules(), before) << c.what;
    for (int at = 1; at <= runs; ++at) {
      for (const char* when : {"before", "after"}) {
        const std::string label = std::string(c.what) + ", killed " + when +
                                  " program run " + std::to_string(at);
        KillAt(0, "none");
        c.setup();
        KillAt(at, when);
        ProcessResult killed = Run(c.command, *ns);
        EXPECT_NE(killed.exit_code, 0) << label << killed.err;
        KillAt(0, "none");
        ProcessResult r = Run(c.unload, *ns);
        EXPECT_EQ(ns->AllRules(), before) << label << "\n" << r.err;
        EXPECT_EQ(JournalFiles(), Lines{}) << label;
        EXPECT_TRUE(db_->Query(kL7Rows).empty()) << label;
      }
    }
  }
}

// A journal of an earlier boot whose rules a persistence service restored
// (here the test): the next command for its subject takes them back where
// present (absent is done) and removes it; so does txhost setup-chains,
// and until then check and show list it as of an earlier boot.
TEST_F(LifecycleTest, EarlierBootJournalTakenBackWherePresent) {
  TX_NETNS_OR_SKIP(ns);
  const Lines before = ns->AllRules();
  ASSERT_TRUE(txstate::EnsureStateDirs().ok());
  const char kPresent[] = "iptables -A useraccess -s 192.168.1.10 -j DROP";
  const char kAbsent[] =
      "iptables -A useraccess -s 192.168.1.10 -p udp -j DROP";
  txstate::Journal earlier;
  earlier.boot = "00000000-0000-0000-0000-000000000000";
  earlier.user = "user1";
  earlier.address = "192.168.1.10";
  earlier.mac = "00:11:22:33:44:55";
  earlier.lines = {kPresent, kAbsent};

  // Taken back by the user's logout.
  ASSERT_EQ(ns->Exec({"iptables", "-A", "useraccess", "-s", "192.168.1.10",
                      "-j", "DROP"})
                .exit_code,
            0);
  ASSERT_TRUE(txstate::WriteJournalFile(User1Journal(), earlier).ok());
  ProcessResult r = Run(Command("unloaduserrules", kUser1), *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.") << r.err;
  EXPECT_TRUE(Contains(r.err, User1Journal() + " is of an earlier boot"))
      << r.err;
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_FALSE(std::filesystem::exists(User1Journal()));

  // Taken back by txhost setup-chains, listed by check and show before.
  ASSERT_EQ(ns->Exec({"iptables", "-A", "useraccess", "-s", "192.168.1.10",
                      "-j", "DROP"})
                .exit_code,
            0);
  ASSERT_TRUE(txstate::WriteJournalFile(User1Journal(), earlier).ok());
  ProcessResult check = Run({"check"}, *ns);
  EXPECT_TRUE(Contains(check.out, User1Journal())) << check.out;
  EXPECT_TRUE(Contains(check.out, "from an earlier boot")) << check.out;
  ProcessResult show = Run({"show", "user1"}, *ns);
  EXPECT_TRUE(Contains(show.out, "from an earlier boot")) << show.out;
  ProcessResult setup = Run({"setup-chains"}, *ns);
  EXPECT_EQ(setup.exit_code, 0) << setup.err;
  EXPECT_TRUE(Contains(setup.out, "took back " + User1Journal() +
                                      " (of an earlier boot): 1 rule(s) "
                                      "removed, 1 already absent"))
      << setup.out;
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_FALSE(std::filesystem::exists(User1Journal()));
}

// Odd things at a journal's name, and journals listing lines their subject
// could not have written: the command refuses them within a second, naming
// the journal, and nothing of them runs.
TEST_F(LifecycleTest, OddJournalsRefusedByNameWithinASecond) {
  TX_NETNS_OR_SKIP(ns);
  ASSERT_TRUE(txstate::EnsureStateDirs().ok());
  const std::string head = std::string(txstate::kJournalHeader) + "\nboot " +
                           txstate::BootId() + "\nstate confirmed\n";
  const std::string user1 =
      head + "user user1\naddress 192.168.1.10\nmac 00:11:22:33:44:55\n";
  const std::string elsewhere = root_.Path("/elsewhere-journal");
  const struct {
    const char* what;
    std::string journal;  // file name in the journal folder
    std::function<void(const std::string& path)> plant;
    Lines load;
    const char* refusal;  // part of the reply
  } cases[] = {
      {"a FIFO", txstate::UserJournalName("user1", "192.168.1.10"),
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Command("loaduserrules", kUser1), "is not a regular file"},
      {"a hard link", txstate::UserJournalName("user1", "192.168.1.10"),
       [&](const std::string& p) {
         txtest::WriteFile(elsewhere, user1, 0600);
         ASSERT_EQ(::link(elsewhere.c_str(), p.c_str()), 0);
       },
       Command("loaduserrules", kUser1), "has 2 links"},
      {"a symbolic link", txstate::UserJournalName("user1", "192.168.1.10"),
       [&](const std::string& p) {
         txtest::WriteFile(elsewhere, user1, 0600);
         std::filesystem::create_symlink(elsewhere, p);
       },
       Command("loaduserrules", kUser1), "is a link"},
      {"over 64 MiB", txstate::UserJournalName("user1", "192.168.1.10"),
       [&](const std::string& p) {
         txtest::WriteFile(p, user1, 0600);
         std::filesystem::resize_file(p, (64u << 20) + 1);
       },
       Command("loaduserrules", kUser1), "is larger than 64 MiB"},
      {"another address", txstate::UserJournalName("user1", "192.168.1.10"),
       [&](const std::string& p) {
         txtest::WriteFile(
             p, user1 + "line iptables -A useraccess -s 192.168.1.11 -j DROP\n",
             0600);
       },
       Command("loaduserrules", kUser1), "another source"},
      {"fwdpolicy in a user journal",
       txstate::UserJournalName("user1", "192.168.1.10"),
       [&](const std::string& p) {
         txtest::WriteFile(
             p, user1 + "line iptables -A fwdpolicy -s 192.168.1.10 -j DROP\n",
             0600);
       },
       Command("loaduserrules", kUser1), "not a chain of this journal"},
      {"nat in a user journal",
       txstate::UserJournalName("user1", "192.168.1.10"),
       [&](const std::string& p) {
         txtest::WriteFile(p,
                           user1 +
                               "line iptables -A useraccess -t nat -s "
                               "192.168.1.10 -j MASQUERADE\n",
                           0600);
       },
       Command("loaduserrules", kUser1), "not a chain of this journal"},
      {"another MAC", txstate::UserJournalName("user1", "192.168.1.10"),
       [&](const std::string& p) {
         txtest::WriteFile(p,
                           user1 +
                               "line iptables -A authmangle -t mangle -s "
                               "192.168.1.10 -m mac --mac-source "
                               "00:11:22:33:44:66 -j MARK --set-mark 0x1\n",
                           0600);
       },
       Command("loaduserrules", kUser1), "another source"},
      {"useraccess in the static journal", txstate::kStaticJournal,
       [&](const std::string& p) {
         txtest::WriteFile(
             p, head + "line iptables -A useraccess -s 10.0.0.1 -j DROP\n",
             0600);
       },
       Command("loadstaticrules"), "not a chain of this journal"},
      {"fwdpolicy in the marks journal", txstate::kMarksJournal,
       [&](const std::string& p) {
         txtest::WriteFile(
             p, head + "line iptables -A fwdpolicy -s 10.0.0.1 -j DROP\n",
             0600);
       },
       Command("loadmarkrules"), "not a chain of this journal"},
      {"a newer format", txstate::kStaticJournal,
       [&](const std::string& p) {
         txtest::WriteFile(p, "sysrulesloader journal 3\nboot x\n", 0600);
       },
       Command("loadstaticrules"), "is a journal of format 3, newer"},
  };
  const Lines before = ns->AllRules();
  for (const auto& c : cases) {
    const std::string path = JournalPath(c.journal);
    std::filesystem::remove(path);
    std::filesystem::remove(elsewhere);
    c.plant(path);
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = Run(c.load, *ns);
    const auto took = std::chrono::steady_clock::now() - start;
    // (A command under valgrind takes seconds whatever it does.)
    EXPECT_LT(took, std::chrono::seconds(txtest::UnderValgrind() ? 20 : 1))
        << c.what;
    EXPECT_EQ(r.exit_code, 1) << c.what << r.err;
    const std::string reply = txtest::ReplyOf(r);
    EXPECT_TRUE(Contains(reply, path)) << c.what << ": " << reply;
    EXPECT_TRUE(Contains(reply, c.refusal)) << c.what << ": " << reply;
    EXPECT_EQ(ns->AllRules(), before) << c.what;
    std::filesystem::remove(path);
  }
}

// One device, three spellings of its MAC: one lock and one journal, and
// the logout in a fourth spelling removes the logins of all three. A MAC
// that iptables would not take is refused with the usage reply.
TEST_F(LifecycleTest, ThreeMacSpellingsOneJournal) {
  TX_NETNS_OR_SKIP(ns);
  // user1 without policy control and MAC lock: one accept rule by MAC.
  db_->Exec("UPDATE account SET ifCtl = 'off', ipbindmac = 'off'");
  const Lines before = ns->AllRules();
  for (const char* mac :
       {"00:16:3E:00:00:28", "00:16:3e:00:00:28", "0:16:3e:0:0:28"}) {
    ProcessResult r =
        Run(Command("loaduserrules", {"-u", "user1", "-m", mac}), *ns);
    EXPECT_EQ(txtest::ReplyOf(r), "Load User Rules.") << mac << r.err;
  }
  EXPECT_EQ(JournalFiles(),
            Lines{txstate::UserJournalName("user1", "mac-00:16:3e:00:00:28")});
  // The rule texts keep the MAC as given; the last login's stand alone.
  ProcessResult r =
      Run(Command("unloaduserrules", {"-u", "user1", "-m", "00:16:3E:0:0:28"}),
          *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.") << r.err;
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_EQ(JournalFiles(), Lines{});

  for (const char* mac : {"00:16:3e:00:00:28:01", "000:16:3e:00:00:28"}) {
    r = Run(Command("loaduserrules", {"-u", "user1", "-m", mac}), *ns);
    EXPECT_EQ(txtest::ReplyOf(r),
              "usage: loaduserrules -u user_name -p user_ip -m user_mac")
        << mac;
  }
  // The MAC lock's own reply comes before the refusal of neither address
  // nor MAC.
  db_->Exec("UPDATE account SET ifCtl = 'on', ipbindmac = 'on'");
  r = Run(Command("loaduserrules", {"-u", "user1", "-p", "-m"}), *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "usage: ip lock mac ,ip and mac is not null!");
  EXPECT_EQ(ns->AllRules(), before);
}

// With LOCK_WAIT=2 a command whose lock another holds fails closed after 2
// to 3 seconds, naming the lock, and changes nothing; one whose lock is
// freed after a second goes ahead.
TEST_F(LifecycleTest, LockWaitIsBounded) {
  TX_NETNS_OR_SKIP(ns);
  root_.Write("/var/tarvex/sysrulesloader/settings", "LOCK_WAIT=2\n");
  ASSERT_TRUE(txstate::EnsureStateDirs().ok());
  const std::string lock = txstate::AddressLockName("192.168.1.10");
  const Lines before = ns->AllRules();
  for (const char* command : {"loaduserrules", "unloaduserrules"}) {
    txstate::StateLock held;
    ASSERT_TRUE(held.Acquire(lock, 0).ok());
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = Run(Command(command, kUser1), *ns);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(2)) << command;
    // Under valgrind a command itself takes seconds to start and end.
    EXPECT_LT(took, std::chrono::seconds(3) +
                        std::chrono::milliseconds(
                            txtest::UnderValgrind() ? 20000 : 900))
        << command;
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_TRUE(Contains(txtest::ReplyOf(r), "lock/" + lock)) << command;
    EXPECT_TRUE(Contains(txtest::ReplyOf(r), "another command holds it"))
        << txtest::ReplyOf(r);
    EXPECT_EQ(ns->AllRules(), before) << command;
  }
  std::optional<txstate::StateLock> held(std::in_place);
  ASSERT_TRUE(held->Acquire(lock, 0).ok());
  auto login = std::async(std::launch::async, [&] {
    return Run(Command("loaduserrules", kUser1), *ns);
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  held.reset();
  EXPECT_EQ(txtest::ReplyOf(login.get()), "Load User Rules.");
  EXPECT_NE(ns->AllRules(), before);
}

// A logout with the schedule table unreadable still deletes everything and
// tells the proxy services, in the order of the logout: the user's rules,
// the four "unload" runs, then the proxy port rules in a commit of their
// own, then the schedule rebuild; it replies failure naming the table.
TEST_F(LifecycleTest, LogoutWithTheScheduleTableUnreadableDoesItAllInOrder) {
  TX_NETNS_OR_SKIP(ns);
  const Lines before = ns->AllRules();
  ProcessResult r = Run(Command("loaduserrules", kUser1), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  db_->Exec("RENAME TABLE l7rule TO l7rule_away");
  KillAt(0, "none");
  r = Run(Command("unloaduserrules", kUser1), *ns);
  db_->Exec("RENAME TABLE l7rule_away TO l7rule");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(txtest::ReplyOf(r), "Unload User Rules Fail!"))
      << txtest::ReplyOf(r);
  EXPECT_TRUE(Contains(txtest::ReplyOf(r), "l7rule")) << txtest::ReplyOf(r);
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_FALSE(std::filesystem::exists(User1Journal()));

  // The order of the program runs and of the restore inputs.
  const std::string order = Order();
  const size_t policy = order.find("-D useraccess");
  const size_t squid = order.find("tarvexmsg squidset user1 unload");
  const size_t sip = order.find("tarvexmsg sipset user1 unload");
  const size_t ports = order.find("-D proxyinput");
  const size_t schedule = order.find("l7rule crontab");
  ASSERT_NE(policy, std::string::npos) << order;
  ASSERT_NE(squid, std::string::npos) << order;
  ASSERT_NE(ports, std::string::npos) << order;
  ASSERT_NE(schedule, std::string::npos) << order;
  EXPECT_LT(policy, squid) << order;
  EXPECT_LT(sip, ports) << order;
  EXPECT_LT(ports, schedule) << order;
  EXPECT_EQ(order.find("-D useraccess", ports), std::string::npos) << order;
}

// One address, one session: dave logs in where gina is logged in. Her
// proxy services are told "unload" first, and dave's first commit removes
// her lines (proxy ports included) as it adds his; her l7rule rows go in
// his transaction, and she is named on standard error. Her later logout
// removes nothing of dave's (their rules have the same texts), and her
// next login there clears the marker (taking the address back).
TEST_F(LifecycleTest, ReusedAddressReplacesTheSession) {
  TX_NETNS_OR_SKIP(ns);
  db_->Exec(
      "INSERT INTO account VALUES ('gina', 'on', 'off', '1'), "
      "('dave', 'on', 'off', '1');"
      "INSERT INTO user_policy (user, service, time, action) VALUES "
      "('gina', 'web', 'worktime', 'DROP'), ('gina', 'apps', 'worktime', "
      "'DROP'), ('dave', 'web', 'worktime', 'DROP')");
  const Lines gina = {"-u", "gina", "-p", "192.168.1.60"};
  const Lines dave = {"-u", "dave", "-p", "192.168.1.60"};
  const std::string gina_journal =
      JournalPath(txstate::UserJournalName("gina", "192.168.1.60"));
  const std::string gina_marker = JournalPath("replaced_gina_192.168.1.60");
  const Lines before = ns->AllRules();
  ProcessResult r = Run(Command("loaduserrules", gina), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  ASSERT_FALSE(db_->Query(kL7Rows).empty());
  const Lines gina_rules = ns->AllRules();

  KillAt(0, "none");
  r = Run(Command("loaduserrules", dave), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  EXPECT_TRUE(Contains(r.err, "replaces the session of gina at 192.168.1.60"))
      << r.err;
  EXPECT_TRUE(Contains(r.out, "/usr/bin/tarvexmsg squidset gina unload"))
      << r.out;
  // Her four runs, then the commit that deletes her lines and adds his.
  const std::string order = Order();
  const size_t told = order.find("tarvexmsg sipset gina unload");
  const size_t commit = order.find("iptables-restore");
  ASSERT_NE(told, std::string::npos) << order;
  ASSERT_NE(commit, std::string::npos) << order;
  EXPECT_LT(order.find("tarvexmsg squidset gina unload"), commit) << order;
  EXPECT_LT(told, commit) << order;
  const std::string first_input =
      order.substr(commit, order.find("iptables-restore", commit + 1) - commit);
  EXPECT_TRUE(Contains(first_input, "-D useraccess")) << first_input;
  EXPECT_TRUE(Contains(first_input, "-A useraccess")) << first_input;
  EXPECT_TRUE(Contains(first_input, "-D proxyinput")) << first_input;
  EXPECT_FALSE(std::filesystem::exists(gina_journal));
  EXPECT_TRUE(std::filesystem::exists(gina_marker));
  EXPECT_TRUE(db_->Query(kL7Rows).empty());  // dave has no layer-7 part
  const Lines dave_rules = ns->AllRules();
  EXPECT_EQ(dave_rules.size(), gina_rules.size());

  // Gina's logout: nothing of dave's goes.
  r = Run(Command("unloaduserrules", gina), *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.") << r.err;
  EXPECT_TRUE(Contains(r.err, "was replaced by dave")) << r.err;
  EXPECT_EQ(ns->AllRules(), dave_rules);

  // Gina back: she takes the address over from dave, and her marker goes.
  r = Run(Command("loaduserrules", gina), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  EXPECT_FALSE(std::filesystem::exists(gina_marker));
  EXPECT_TRUE(
      std::filesystem::exists(JournalPath("replaced_dave_192.168.1.60")));
  r = Run(Command("unloaduserrules", gina), *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "Unload User Rules.") << r.err;
  EXPECT_EQ(ns->AllRules(), before);
  EXPECT_TRUE(db_->Query(kL7Rows).empty());
  EXPECT_EQ(JournalFiles(), Lines{"replaced_dave_192.168.1.60"});
}

// Every failure says on standard error, in one line, what it left and what
// to run next; the replies stay as they are.
TEST_F(LifecycleTest, FailuresSayWhatIsLeftAndWhatToRun) {
  TX_NETNS_OR_SKIP(ns);
  auto told = [](const ProcessResult& r) {
    for (const std::string& line : txtest::Lines(r.err)) {
      if (line.rfind("sysrulesloader: ", 0) == 0 && Contains(line, " failed: "))
        return line;
    }
    return std::string("(no line)");
  };
  // A logout whose proxy port deletes are refused (their chain is gone):
  // the rules it lists are still installed, and the purge to run is named.
  ProcessResult r = Run(Command("loaduserrules", kUser1), *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load User Rules.") << r.err;
  ASSERT_EQ(ns->Exec({"iptables", "-D", "INPUT", "-j", "proxyinput"}).exit_code,
            0);
  ASSERT_EQ(ns->Exec({"iptables", "-F", "proxyinput"}).exit_code, 0);
  ASSERT_EQ(ns->Exec({"iptables", "-X", "proxyinput"}).exit_code, 0);
  r = Run(Command("unloaduserrules", kUser1), *ns);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      Contains(told(r), "sysrulesloader: user user1 at 192.168.1.10 failed: "))
      << r.err;
  EXPECT_TRUE(Contains(told(r),
                       "rule(s) its journal lists are still "
                       "installed: run txhost purge 192.168.1.10"))
      << told(r);
  EXPECT_TRUE(std::filesystem::exists(User1Journal()));

  // A load that meets missing chains: nothing stays, run setup-chains.
  r = Run(Command("loadstaticrules"), *ns);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(
      ns->Exec({"iptables", "-D", "FORWARD", "-j", "fwdpolicy"}).exit_code, 0);
  ASSERT_EQ(ns->Exec({"iptables", "-F", "fwdpolicy"}).exit_code, 0);
  ASSERT_EQ(ns->Exec({"iptables", "-X", "fwdpolicy"}).exit_code, 0);
  r = Run(Command("loadstaticrules"), *ns);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(told(r), "sysrulesloader: the static filter failed: "))
      << r.err;
  EXPECT_TRUE(Contains(told(r), "run txhost setup-chains")) << r.err;
}

// txhost check of the plug-in's own settings file: ok when absent, FAIL
// naming the key on an unknown one or a bad value, ok with every key.
TEST_F(LifecycleTest, CheckJudgesTheOwnSettingsFile) {
  TX_NETNS_OR_SKIP(ns);
  const std::string path = root_.Path("/var/tarvex/sysrulesloader/settings");
  auto line = [&](const ProcessResult& r) {
    for (const std::string& l : txtest::Lines(r.out)) {
      if (Contains(l, "settings " + path)) return l;
    }
    return std::string("(no line)");
  };
  ProcessResult r = Run({"check"}, *ns);
  EXPECT_TRUE(Contains(line(r), "ok")) << line(r);
  EXPECT_TRUE(Contains(line(r), "absent")) << line(r);
  const struct {
    const char* text;
    const char* found;  // in the line
  } cases[] = {
      {"LOCK_WAIT=abc\n", "FAIL"},
      {"LOCK_WAIT=3601\n", "FAIL"},
      {"LOCK_WAIT=5\nFOO=1\n", "unknown key FOO"},
      {"SYSLOG=maybe\n", "SYSLOG takes on or off"},
      {"LOCK_WAIT=5\nUSER_CHAINS=off\nSTATIC_SWAP=off\nCUT_CONNECTIONS=off\n"
       "SYSLOG=on\n",
       "ok"},
  };
  for (const auto& c : cases) {
    root_.Write("/var/tarvex/sysrulesloader/settings", c.text);
    r = Run({"check"}, *ns);
    EXPECT_TRUE(Contains(line(r), c.found)) << c.text << ": " << line(r);
  }
  // A load refuses a bad value, naming the file and the key.
  root_.Write("/var/tarvex/sysrulesloader/settings", "LOCK_WAIT=abc\n");
  r = Run(Command("loadstaticrules"), *ns);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(txtest::ReplyOf(r), "LOCK_WAIT=abc")) << r.err;
}

}  // namespace
