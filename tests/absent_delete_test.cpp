// Deletes of rules that are not there cost no restore run each: once
// restore meets the first, the executor lists the table and finds the other
// absent ones in the listing, taken as a multiset of canonical forms.
// Counted for real, by wrappers of iptables-restore and iptables on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "state/journal.h"
#include "tests/support/harness.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

using txtest::Env;
using Lines = std::vector<std::string>;
using txtest::NetNamespace;
using txtest::ProcessResult;

// Wrappers of iptables-restore and iptables in `bin` that append their name
// to `count` and run the real program.
void InstallCountingWrappers(const std::string& bin, const std::string& count) {
  for (const char* program : {"iptables-restore", "iptables"}) {
    std::string real = txtest::FindProgram(program);
    ASSERT_FALSE(real.empty()) << program;
    txtest::WriteFile(bin + "/" + program,
                      "#!/bin/sh\necho " + std::string(program) + " >> " +
                          count + "\nexec " + real + " \"$@\"\n",
                      0755);
  }
}

// How often each wrapped program ran since the last call, and starts over.
struct Runs {
  size_t restore = 0;
  size_t iptables = 0;
};
Runs TakeRuns(const std::string& count) {
  Lines runs = txtest::Lines(txtest::ReadFile(count));
  std::remove(count.c_str());
  return {
      static_cast<size_t>(
          std::count(runs.begin(), runs.end(), "iptables-restore")),
      static_cast<size_t>(std::count(runs.begin(), runs.end(), "iptables"))};
}

std::string Joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

ProcessResult Drive(const NetNamespace& ns, const std::string& input,
                    const Env& env = {}) {
  return ns.Exec({TX_IPBATCH_DRIVER}, env, input);
}

// Present and absent deletes told apart as a multiset: a rule listed twice
// takes two deletes, a third is absent; a rule added earlier in the commit
// is there for a later delete; the spelling of a line does not matter, only
// its form. With 300 more absent deletes: two restore runs, in both modes.
// A delete whose form the listing cannot tell goes to restore (which finds
// it absent), and a delete in a chain that does not exist is refused as
// before.
TEST(AbsentDeleteTest, ListingTellsPresentFromAbsentAsAMultiset) {
  TX_NETNS_OR_SKIP(ns);
  txtest::TempDir bin;
  const std::string count = bin.path() + "/count";
  InstallCountingWrappers(bin.path(), count);
  const Env env = {{"PATH", txtest::PathWith(bin.path())}};
  const std::string r1 = "iptables -D useraccess -s 10.0.0.1 -j ACCEPT";
  const std::string r3 = "iptables -D useraccess -s 10.0.0.3 -j ACCEPT";
  const std::string add4 = "iptables -A useraccess -s 10.0.0.4 -j ACCEPT";
  const std::string del4 = "iptables -D useraccess -s 10.0.0.4/32 -j ACCEPT";
  const std::string r2 =
      "iptables -D  useraccess -t filter -s 10.0.0.2/32 -j ACCEPT";
  Lines more;  // absent
  for (int i = 0; i < 300; ++i) {
    more.push_back("iptables -D useraccess -s 10.5." + std::to_string(i / 250) +
                   "." + std::to_string(i % 250 + 1) + " -j ACCEPT");
  }
  for (const char* mode : {"checked best", "checked all"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(Drive(*ns,
                    "iptables -A useraccess -s 10.0.0.1 -j ACCEPT\n"
                    "iptables -A useraccess -s 10.0.0.2 -j ACCEPT\n"
                    "iptables -A useraccess -s 10.0.0.1 -j ACCEPT\n"
                    "commit\n")
                  .exit_code,
              0);
    TakeRuns(count);
    Lines lines = {r1, r1, r1, r3, add4, del4, r2};
    lines.insert(lines.end(), more.begin(), more.end());
    ProcessResult r = Drive(*ns, Joined(lines) + mode + "\n", env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Lines outcomes = {"applied " + r1, "applied " + r1,   "absent " + r1,
                      "absent " + r3,  "applied " + add4, "applied " + del4,
                      "applied " + r2};
    Lines reports = {"ipbatch: already absent: " + r1,
                     "ipbatch: already absent: " + r3};
    for (const std::string& line : more) {
      outcomes.push_back("absent " + line);
      reports.push_back("ipbatch: already absent: " + line);
    }
    EXPECT_EQ(txtest::Lines(r.out), outcomes) << r.err;
    EXPECT_EQ(txtest::Lines(r.err), reports);
    EXPECT_EQ(ns->ChainRules("filter", "useraccess"), Lines{});
    Runs runs = TakeRuns(count);
    EXPECT_EQ(runs.restore, 2u);
    EXPECT_LE(runs.iptables, 1u);  // whether the first one's chain exists
  }

  const std::string unknown =
      "iptables -D useraccess -s 10.0.0.5 -m comment --comment x -j ACCEPT";
  const std::string mangle = "iptables -t mangle -D qosup -j MARK --set-mark 7";
  ProcessResult r = Drive(*ns, Joined({unknown, mangle}) + "checked all\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(txtest::Lines(r.out),
            (Lines{"absent " + unknown, "absent " + mangle}));

  const std::string no_chain = "iptables -D nochain -s 10.9.9.9 -j ACCEPT";
  r = Drive(*ns, no_chain + "\ncommit\n", env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(txtest::Refusals(r.err),
            Lines{"ipbatch: refused: " + no_chain +
                  ": Bad rule (does a matching rule exist in that chain?). "
                  "(chain nochain does not exist in table filter)"})
      << r.err;
}

// A clean commit of deletes of rules that are there lists nothing and
// costs one restore run.
TEST(AbsentDeleteTest, PresentDeletesCostOneRunAndNoListing) {
  TX_NETNS_OR_SKIP(ns);
  txtest::TempDir bin;
  const std::string count = bin.path() + "/count";
  InstallCountingWrappers(bin.path(), count);
  txtest::WriteFile(bin.path() + "/iptables-save",
                    "#!/bin/sh\necho iptables-save >> " + count + "\nexec " +
                        txtest::FindProgram("iptables-save") + " \"$@\"\n",
                    0755);
  const std::string line = "iptables -A useraccess -s 10.0.0.1 -j ACCEPT";
  ASSERT_EQ(Drive(*ns, line + "\ncommit\n").exit_code, 0);
  ProcessResult r =
      Drive(*ns, "iptables -D useraccess -s 10.0.0.1 -j ACCEPT\ncommit\n",
            {{"PATH", txtest::PathWith(bin.path())}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(txtest::Lines(txtest::ReadFile(count)), Lines{"iptables-restore"});
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), Lines{});
}

// The static filter of 650 rows of two protocols with their log rules:
// 2,600 lines.
std::string StaticRows() {
  std::string sql =
      "INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, dport, "
      "action, time, ifLog) VALUES ";
  for (int i = 0; i < 650; ++i) {
    if (i > 0) sql += ", ";
    sql += "(" + std::to_string(i + 1) + ", 'on', 'tcp&udp', '10.4." +
           std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
           "', '', '', '53', 'DROP', '', 'on')";
  }
  return sql;
}

class AbsentJournalTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    db_->Exec(StaticRows());
    root_.Write("/var/tarvex/userconf/.keep", "");
    count_ = bin_.path() + "/count";
    InstallCountingWrappers(bin_.path(), count_);
  }

  ProcessResult Run(const std::string& command, const NetNamespace& ns) {
    Env env = txtest::AppliedRunEnv();
    env["PATH"] = txtest::PathWith(bin_.path());
    return txtest::RunTxhost({command}, root_, env, &ns);
  }

  txtest::TempDir bin_;
  std::string count_;
};

// A load over a journal whose rules were flushed deletes 2,600 absent lines
// and adds its own in at most two restore runs; an unload after a flush
// likewise. The chains hold exactly what the commands leave.
TEST_F(AbsentJournalTest, FlushedRulesCostAtMostTwoRestoreRuns) {
  TX_NETNS_OR_SKIP(ns);
  const Lines before = ns->ChainRules("filter", "fwdpolicy");
  ProcessResult r = Run("loadstaticrules", *ns);
  ASSERT_EQ(txtest::ReplyOf(r), "Load Static Rules.") << r.err;
  const Lines loaded = ns->ChainRules("filter", "fwdpolicy");
  ASSERT_EQ(loaded.size(), before.size() + 2600);
  TakeRuns(count_);

  ASSERT_EQ(ns->Exec({"iptables", "-F", "fwdpolicy"}).exit_code, 0);
  r = Run("loadstaticrules", *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "Load Static Rules.") << r.err;
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"), loaded);
  Runs runs = TakeRuns(count_);
  EXPECT_EQ(runs.restore, 2u);   // through the wrapper
  EXPECT_LE(runs.iptables, 1u);  // whether the first one's chain exists

  ASSERT_EQ(ns->Exec({"iptables", "-F", "fwdpolicy"}).exit_code, 0);
  r = Run("unloadstaticrules", *ns);
  EXPECT_EQ(txtest::ReplyOf(r), "Unload Static Rules.") << r.err;
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"), Lines{});
  runs = TakeRuns(count_);
  EXPECT_GE(runs.restore, 1u);
  EXPECT_LE(runs.restore, 2u);
  EXPECT_LE(runs.iptables, 1u);
  EXPECT_FALSE(std::filesystem::exists(
      root_.Path(std::string(txstate::kStateDir) + "/journal/" +
                 txstate::kStaticJournal)));
}

}  // namespace
