// The batch executor against real iptables, inside network namespaces of the
// tests' own, driven through tests/ipbatch_driver.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/stubs.h"

namespace {

using txtest::Env;
using txtest::Lines;
using txtest::NetNamespace;
using txtest::ProcessResult;
using txtest::Refusals;

// Runs the batch executor as a separate process and judges it from outside. A test passes Drive a
// namespace and a script of queued iptables lines, usually closed by a commit line: plain
// "commit", or a "checked" form that also prints an outcome per line on standard output. It then
// compares exit code, output and refusal reports, and often reads the chains back to see what
// reached the kernel. Rules outlive a Drive call, so later calls on the same namespace build on
// earlier ones. The environment argument selects replacement programs through PATH, recording, dry
// run or another settings root.
ProcessResult Drive(const NetNamespace& ns, const std::string& input,
                    const Env& env = {},
                    const std::vector<std::string>& options = {}) {
  // The driver's path comes first and the options follow it. The script travels as the process's
  // input, so queued lines reach the driver without passing through a shell's quoting.
  std::vector<std::string> argv = {TX_IPBATCH_DRIVER};
  argv.insert(argv.end(), options.begin(), options.end());
  return ns.Exec(argv, env, input);
}

// Ends every line with a newline, the last one included, so a caller can append "commit\n"
// directly. An empty list gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The four lines alternate between filter and mangle and spell the table as -t, as --table or not
// at all, some with doubled spaces. Expected rules are in iptables-save's spelling, not the queued
// one: mark 0x1 comes back as --set-xmark 0x1/0xffffffff, class 1:10 as 0001:0010, and -p tcp with
// --dport gains -m tcp.
TEST(ExecutorTest, OneCommitLandsInFilterAndMangle) {
  TX_NETNS_OR_SKIP(ns);
  ProcessResult r = Drive(*ns,
                          "iptables -A  useraccess -s 192.168.1.5 -j ACCEPT\n"
                          "iptables -A authmangle -t mangle -s 192.168.1.5 "
                          "-j MARK --set-mark  0x1\n"
                          "iptables -A fwdpolicy -p tcp --dport 25 -j DROP\n"
                          "iptables --table mangle -A qosup -j CLASSIFY "
                          "--set-class 1:10\n"
                          "commit\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A commit without refusals or absent deletes must stay silent on standard error, so a stray
  // warning fails the test even when the rules are right.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      ns->ChainRules("filter", "useraccess"),
      std::vector<std::string>{"-A useraccess -s 192.168.1.5/32 -j ACCEPT"});
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"),
            std::vector<std::string>{
                "-A fwdpolicy -p tcp -m tcp --dport 25 -j DROP"});
  EXPECT_EQ(ns->ChainRules("mangle", "authmangle"),
            std::vector<std::string>{
                "-A authmangle -s 192.168.1.5/32 -j MARK --set-xmark "
                "0x1/0xffffffff"});
  EXPECT_EQ(
      ns->ChainRules("mangle", "qosup"),
      std::vector<std::string>{"-A qosup -j CLASSIFY --set-class 0001:0010"});
}

// A delete of a rule that is not there has what it wants: one quiet line,
// no failure, the other lines applied; in a chain that does not exist it is
// refused. Both modes, and the one-line path of iptables (a line too long
// for iptables-restore) as well as restore's.
TEST(ExecutorTest, DeleteOfAMissingRuleIsAlreadyAbsent) {
  TX_NETNS_OR_SKIP(ns);
  const std::string missing = "iptables -D useraccess -s 10.9.9.9 -j ACCEPT";
  std::string missing_long = "iptables -D useraccess -s 10.9.9.8";
  // Each round adds 22 characters of option text and 240 of comment, so 40 rounds give 10,480.
  // With the 34 characters before them and the 10 of " -j ACCEPT" the line is 10,524 characters
  // long. The length has to come from repeating the match because a single iptables comment is
  // limited to less than 256 characters.
  for (int i = 0; i < 40; ++i) {
    missing_long += " -m comment --comment " + std::string(240, 'c');
  }
  missing_long += " -j ACCEPT";
  const std::string mangle_missing =
      "iptables -t mangle -D qosup -j MARK --set-mark 3";
  const std::string no_chain = "iptables -D nochain -s 10.9.9.9 -j ACCEPT";
  for (const char* commit : {"commit", "checked best", "checked all"}) {
    SCOPED_TRACE(commit);
    ProcessResult r =
        Drive(*ns, "iptables -A useraccess -s 10.0.0.1 -j ACCEPT\n" + missing +
                       "\n" + missing_long + "\n" + mangle_missing +
                       "\n"
                       "iptables -A useraccess -s 10.0.0.3 -j "
                       "ACCEPT\n" +
                       std::string(commit) + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(r.err), (std::vector<std::string>{
                                "ipbatch: already absent: " + missing,
                                "ipbatch: already absent: " + missing_long,
                                "ipbatch: already absent: " + mangle_missing}));
    // Only the checked forms print outcomes on standard output: one per queued line, in queue
    // order, with "absent" kept apart from "applied".
    if (std::string(commit) != "commit") {
      EXPECT_EQ(Lines(r.out),
                (std::vector<std::string>{
                    "applied iptables -A useraccess -s 10.0.0.1 -j ACCEPT",
                    "absent " + missing, "absent " + missing_long,
                    "absent " + mangle_missing,
                    "applied iptables -A useraccess -s 10.0.0.3 -j ACCEPT"}));
    }
    EXPECT_EQ(
        ns->ChainRules("filter", "useraccess"),
        (std::vector<std::string>{"-A useraccess -s 10.0.0.1/32 -j ACCEPT",
                                  "-A useraccess -s 10.0.0.3/32 -j ACCEPT"}));
    // The rounds share one namespace. Without this flush the second round would find the first
    // round's two rules still in useraccess and see four instead of two. ASSERT stops the test
    // here, since later rounds would mean nothing.
    ASSERT_EQ(Drive(*ns, "iptables -F useraccess\ncommit\n").exit_code, 0);

    ProcessResult refused = Drive(*ns, no_chain + "\n" + commit + "\n");
    EXPECT_EQ(refused.exit_code, 1);
    // Bad rule is the same text iptables gives for a merely absent rule, so the parenthesis about
    // the missing chain is what separates this refusal from the quiet case above.
    EXPECT_EQ(Refusals(refused.err),
              std::vector<std::string>{
                  "ipbatch: refused: " + no_chain +
                  ": Bad rule (does a matching rule exist in that chain?). "
                  "(chain nochain does not exist in table filter)"})
        << refused.err;
  }
}

// The legacy iptables-restore names a failing line without a reason; the
// executor asks iptables about the rule and the chain, and tells an absent
// delete from one in a chain that does not exist there too.
TEST(ExecutorTest, LegacyIptablesTellsAbsentFromRefusedToo) {
  TX_NETNS_OR_SKIP(ns);
  std::string legacy = txtest::FindProgram("xtables-legacy-multi");
  if (legacy.empty())
    GTEST_SKIP() << "no legacy iptables (xtables-legacy-multi)";
  txtest::TempDir bin;
  for (const char* program :
       {"iptables", "iptables-restore", "iptables-save"}) {
    // xtables-legacy-multi chooses which program to be from the name it is called by, so three
    // links to the one binary, each with the right name, act as the three legacy tools.
    ASSERT_EQ(symlink(legacy.c_str(), (bin.path() + "/" + program).c_str()), 0);
  }
  txtest::Env env = {{"PATH", txtest::PathWith(bin.path())}};
  // Legacy iptables and the nftables-based one keep separate rule sets in the kernel. The chains
  // are therefore loaded through the legacy restore itself, or useraccess could be missing there
  // and every append would be refused.
  ProcessResult loaded =
      ns->Exec({"iptables-restore"}, env,
               txtest::ReadFile(txtest::SourcePath("gateway/chains.rules")));
  // Failing to load the chains says something about the machine, such as a kernel without the
  // legacy tables, and nothing about the executor, so the test is skipped and not failed.
  if (loaded.exit_code != 0) {
    GTEST_SKIP() << "legacy iptables cannot load the chains here: "
                 << loaded.err;
  }
  const std::string missing = "iptables -D useraccess -s 10.9.9.9 -j ACCEPT";
  const std::string no_chain = "iptables -D nochain -s 10.9.9.9 -j ACCEPT";
  for (const char* commit : {"commit", "checked all"}) {
    SCOPED_TRACE(commit);
    ProcessResult r = Drive(*ns,
                            "iptables -A useraccess -s 10.0.0.1 -j ACCEPT\n" +
                                missing + "\n" + commit + "\n",
                            env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(r.err),
              std::vector<std::string>{"ipbatch: already absent: " + missing});
    ProcessResult refused = Drive(*ns, no_chain + "\n" + commit + "\n", env);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(Refusals(refused.err).size(), 1u) << refused.err;
  }
  // Read back with the same environment, because an iptables-save of the other kind would look at
  // a different rule set.
  ProcessResult saved = ns->Exec({"iptables-save", "-t", "filter"}, env);
  size_t rules = 0;
  for (const std::string& line : Lines(saved.out)) {
    if (line == "-A useraccess -s 10.0.0.1/32 -j ACCEPT") ++rules;
  }
  // Nothing is flushed between the two rounds, so each adds the same rule once: 1 after "commit",
  // 2 after "checked all". A line applied twice during recovery would make it 3 or more.
  EXPECT_EQ(rules, 2u) << saved.out;
}

// Every kind of failure in one commit, spread among good lines: restore names
// some lines (bad rule, bad match), names none for others (a missing jump
// target), some lines are refused before iptables sees them, and one is too
// long for restore's reader. Each good line lands once, in queue order, and
// each bad line is reported once.
TEST(ExecutorTest, EveryLineIsAppliedOrReportedInOrder) {
  TX_NETNS_OR_SKIP(ns);
  std::string long_line = "iptables -A useraccess -s 10.0.1.99";
  for (int i = 0; i < 40; ++i) {
    long_line += " -m comment --comment " + std::string(240, 'a' + i % 26);
  }
  long_line += " -j ACCEPT";
  // The table is in queue order and good marks the lines that must land. Bad lines are placed
  // between good ones, so recovery has to resume after each failure without repeating or skipping
  // a neighbour.
  struct {
    std::string line;
    bool good;
  } lines[] = {
      {"iptables -A useraccess -s 10.0.1.1 -j ACCEPT", true},
      {"iptables -D nochain -s 10.0.9.1 -j ACCEPT", false},
      {"iptables -A useraccess -s 10.0.1.2 -j ACCEPT", true},
      {"iptables -A useraccess -m nosuchmatch -j ACCEPT", false},
      {"echo iptables -A useraccess", false},
      {"iptables -A useraccess -s 10.0.1.3 -j ACCEPT", true},
      {long_line, true},
      {"iptables -A useraccess -s 'unterminated -j ACCEPT", false},
      {"iptables -A nochain -s 10.0.9.2 -j ACCEPT", false},
      {"iptables -t mangle -A qosdn -j MARK --set-mark 3", true},
      {"iptables -A useraccess -s 10.0.1.4 -j ACCEPT", true},
      {"iptables -A useraccess -s 10.0.1.5 -j NOSUCHCHAIN", false},
      // Refused by the kernel, not by iptables itself.
      {"iptables -A useraccess -j TCPMSS --set-mss 1400", false},
      {"iptables -A useraccess -s 10.0.1.6 -j ACCEPT", true},
  };
  std::string input;
  std::vector<std::string> bad;
  for (const auto& l : lines) {
    input += l.line + "\n";
    if (!l.good) bad.push_back(l.line);
  }
  ProcessResult r = Drive(*ns, input + "commit\n");
  EXPECT_EQ(r.exit_code, 1);

  std::vector<std::string> refused = Refusals(r.err);
  // Works together with the loop below: the total equals the number of bad lines and each bad line
  // is found exactly once, which leaves no room for a refused good line or a double report.
  EXPECT_EQ(refused.size(), bad.size()) << r.err;
  for (const std::string& line : bad) {
    size_t count = std::count_if(
        refused.begin(), refused.end(), [&](const std::string& report) {
          // rfind with position 0 matches only at the start of the report. The closing ": " makes
          // the whole queued line match, so a line that is a prefix of another cannot be counted
          // for it; the reason after it is left open.
          return report.rfind("ipbatch: refused: " + line + ": ", 0) == 0;
        });
    EXPECT_EQ(count, 1u) << line << "\n" << r.err;
  }

  std::vector<std::string> sources;
  for (const std::string& rule : ns->ChainRules("filter", "useraccess")) {
    size_t at = rule.find("-s ");
    sources.push_back(rule.substr(at + 3, rule.find(' ', at + 3) - at - 3));
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"10.0.1.1/32", "10.0.1.2/32",
                                               "10.0.1.3/32", "10.0.1.99/32",
                                               "10.0.1.4/32", "10.0.1.6/32"}));
  EXPECT_EQ(ns->ChainRules("mangle", "qosdn").size(), 1u);
}

// Covers text that must change or survive on its way to iptables: quotes are removed but a space
// inside them is kept, --days becomes --weekdays with --kerneltz added, and "-d ! address" becomes
// "! -d address". The --datestop value is not queued; it appears only in the listing of the time
// match.
TEST(ExecutorTest, QuotedWordsAndLegacyOptionsAreAppliedAsMeant) {
  TX_NETNS_OR_SKIP(ns);
  ProcessResult r = Drive(
      *ns,
      "iptables -A fwdpolicy -s 10.0.0.1 -j LOG --log-prefix \"TARVEX\"\n"
      "iptables -A fwdpolicy -s 10.0.0.2 -j LOG --log-prefix \"TAR VEX: \"\n"
      "iptables -A fwdpolicy -p tcp -m time --timestart 08:00 --timestop "
      "18:00 --days Mon,Tue -j DROP\n"
      "iptables -A fwdpolicy -p tcp -s 192.168.1.5 -d ! 10.1.1.1 --dport 25 "
      "-j DROP\n"
      "commit\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ns->ChainRules("filter", "fwdpolicy"),
            (std::vector<std::string>{
                "-A fwdpolicy -s 10.0.0.1/32 -j LOG --log-prefix TARVEX",
                "-A fwdpolicy -s 10.0.0.2/32 -j LOG --log-prefix \"TAR VEX: \"",
                "-A fwdpolicy -p tcp -m time --timestart 08:00:00 --timestop "
                "18:00:00 --weekdays Mon,Tue --datestop 2038-01-19T03:14:07 "
                "--kerneltz -j DROP",
                "-A fwdpolicy -s 192.168.1.5/32 ! -d 10.1.1.1/32 -p tcp -m tcp "
                "--dport 25 -j DROP"}));
}

TEST(ExecutorTest, RecordAndDryRunApplyNothing) {
  TX_NETNS_OR_SKIP(ns);
  const std::vector<std::string> queued = {
      "iptables -A useraccess -s 10.0.0.1 -j LOG --log-prefix \"TARVEX\"",
      "iptables -A useraccess -m time --days Mon,Tue -j ACCEPT",
      "iptables -t mangle -A authmangle -j MARK --set-mark 1",
  };
  // iptables-save's dated comment lines are left out of the comparison.
  auto rules = [&ns] {
    std::string text;
    for (const char* table : {"filter", "mangle"}) {
      for (const std::string& line : Lines(ns->Save(table))) {
        if (line.rfind("#", 0) != 0) text += line + "\n";
      }
    }
    return text;
  };
  // Taken before the first run and compared only after the last, so the recorded, the dry and the
  // combined run are all covered by one check.
  const std::string before = rules();
  txtest::TempDir dir;
  const std::string record = dir.path() + "/record";

  // Each of the first two runs sets one of the two variables and passes the other as nullopt, so
  // that recording and dry run are tested one at a time before they are combined.
  ProcessResult recorded = Drive(
      *ns, Joined(queued) + "commit\ncommit\n",
      {{"TARVEX_IPBATCH_RECORD", record}, {"TARVEX_DRY_RUN", std::nullopt}});
  EXPECT_EQ(recorded.exit_code, 0) << recorded.err;
  std::vector<std::string> expected = queued;
  expected.push_back("commit");
  expected.push_back("commit");  // an empty commit is recorded too
  // The record holds lines as they were queued: the one with --days is not in its rewritten form,
  // unlike the dry run's output further down.
  EXPECT_EQ(txtest::RecordedLines(record), expected);

  ProcessResult dry =
      Drive(*ns, Joined(queued) + "commit\n",
            {{"TARVEX_DRY_RUN", "1"}, {"TARVEX_IPBATCH_RECORD", std::nullopt}});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  // The rewritten line is followed by its applied form, ready to paste.
  EXPECT_EQ(dry.out, "dry-run: " + queued[0] + "\ndry-run: " + queued[1] +
                         "\ndry-run:   applied as: iptables -A useraccess -m "
                         "time --kerneltz --weekdays Mon,Tue -j ACCEPT"
                         "\ndry-run: " +
                         queued[2] + "\ndry-run: commit\n");

  ProcessResult both =
      Drive(*ns, queued[0] + "\ncommit\n",
            {{"TARVEX_DRY_RUN", "1"}, {"TARVEX_IPBATCH_RECORD", record}});
  EXPECT_EQ(both.out, "dry-run: " + queued[0] + "\ndry-run: commit\n");
  // The combined run appends to the existing record and does not replace it: the 5 entries of the
  // first run plus one queued line and one commit make 7.
  EXPECT_EQ(txtest::RecordedLines(record).size(), expected.size() + 2);

  EXPECT_EQ(rules(), before);
}

TEST(ExecutorTest, RefusedLinesAreReportedAlsoWithoutApplying) {
  TX_NETNS_OR_SKIP(ns);
  // A dry run is not a free pass: the line is turned down on its first word, reported as in a real
  // commit, and the exit code is 1.
  ProcessResult r =
      Drive(*ns, "rm -rf /tmp/x\ncommit\n", {{"TARVEX_DRY_RUN", "1"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Refusals(r.err),
            std::vector<std::string>{
                "ipbatch: refused: rm -rf /tmp/x: not an iptables command "
                "(the first word must be iptables)"});
}

TEST(ExecutorTest, WithoutIptablesRestoreEachLineGoesAlone) {
  TX_NETNS_OR_SKIP(ns);
  txtest::TempDir bin;
  std::string iptables =
      txtest::RunProcess({"sh", "-c", "command -v iptables"}).out;
  while (!iptables.empty() && iptables.back() == '\n') iptables.pop_back();
  ASSERT_FALSE(iptables.empty());
  // The directory holds a link to iptables and nothing else. Since it is the whole PATH of the run
  // below, iptables-restore cannot be found, which forces the line-by-line path.
  ASSERT_EQ(symlink(iptables.c_str(), (bin.path() + "/iptables").c_str()), 0);

  const std::string missing = "iptables -D useraccess -s 10.9.9.9 -j ACCEPT";
  const std::string no_chain = "iptables -D nochain -s 10.9.9.9 -j ACCEPT";
  // The script mixes good, absent, refused and rewritten lines in both tables, because the
  // line-by-line path has to reach the same verdicts as restore does.
  ProcessResult r =
      Drive(*ns,
            "iptables -A useraccess -s 10.0.0.1 -j ACCEPT\n" + missing + "\n" +
                no_chain +
                "\n"
                "iptables -A useraccess -m time --days Mon -j ACCEPT\n"
                "iptables -t mangle -A qosup -j MARK --set-mark 2\n"
                "commit\n",
            {{"PATH", bin.path()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ipbatch: already absent: " + missing + "\n"),
            std::string::npos)
      << r.err;
  // The fallback is announced and not silent, so standard error holds more than the refusals. That
  // is why these checks search the text while the refusals are compared separately.
  EXPECT_NE(r.err.find("cannot run iptables-restore"), std::string::npos)
      << r.err;
  EXPECT_EQ(Refusals(r.err),
            std::vector<std::string>{
                "ipbatch: refused: " + no_chain +
                ": Bad rule (does a matching rule exist in that chain?). "
                "(chain nochain does not exist in table filter)"})
      << r.err;
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"),
            (std::vector<std::string>{
                "-A useraccess -s 10.0.0.1/32 -j ACCEPT",
                "-A useraccess -m time --weekdays Mon --datestop "
                "2038-01-19T03:14:07 --kerneltz -j ACCEPT"}));
  EXPECT_EQ(ns->ChainRules("mangle", "qosup").size(), 1u);
}

// A few failing lines among many cost a few more restore runs, never one
// iptables process per line.
TEST(ExecutorTest, RecoveryRunsGrowWithFailingLinesNotWithLines) {
  TX_NETNS_OR_SKIP(ns);
  txtest::TempDir bin;
  const std::string count = bin.path() + "/count";
  for (const char* program : {"iptables-restore", "iptables"}) {
    // The real path is looked up before the wrappers come into use. A wrapper that called the
    // program by its bare name would find itself in PATH and loop.
    std::string real =
        txtest::RunProcess({"sh", "-c", std::string("command -v ") + program})
            .out;
    while (!real.empty() && real.back() == '\n') real.pop_back();
    ASSERT_FALSE(real.empty()) << program;
    // Each wrapper notes its name and then execs the real program, which keeps the same process,
    // standard input and exit status. The executor therefore sees the real behaviour, while the
    // file gains one line per run.
    txtest::WriteFile(bin.path() + "/" + program,
                      "#!/bin/sh\necho " + std::string(program) + " >> " +
                          count + "\nexec " + real + " \"$@\"\n",
                      0755);
  }
  const int kLines = 400, kFailing = 4;
  std::string input;
  for (int i = 0; i < kLines; ++i) {
    // Spreads the failing lines evenly: with 400 lines and 4 failures the condition is i % 100 ==
    // 50, true for 50, 150, 250 and 350. They lie far apart, so no run can deal with two of them
    // as neighbours.
    if (i % (kLines / kFailing) == kLines / kFailing / 2) {
      input += "iptables -A nochain -s 10.9.9." + std::to_string(i % 250) +
               " -j ACCEPT\n";
    } else {
      input += "iptables -A useraccess -s 10.3." + std::to_string(i / 250) +
               "." + std::to_string(i % 250 + 1) + " -j ACCEPT\n";
    }
  }
  const char* path = std::getenv("PATH");
  ProcessResult r =
      Drive(*ns, input + "commit\n",
            {{"PATH", bin.path() + ":" + (path != nullptr ? path : "")}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Refusals(r.err).size(), static_cast<size_t>(kFailing)) << r.err;
  EXPECT_EQ(ns->ChainRules("filter", "useraccess").size(),
            static_cast<size_t>(kLines - kFailing));
  std::vector<std::string> runs = Lines(txtest::ReadFile(count));
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "iptables"), 0);
  // For 4 failing lines the runs must lie between 5 and 10. The lower bound also proves that the
  // wrappers were used at all; with an empty count file the zero check above would pass for no
  // reason.
  EXPECT_GE(runs.size(), static_cast<size_t>(kFailing + 1));  // via the wrapper
  EXPECT_LE(runs.size(), static_cast<size_t>(2 * kFailing + 2));
}

// Installs in `bin` wrappers of iptables-restore and iptables that append
// their name to `count` and run the real program.
void InstallCountingWrappers(const std::string& bin, const std::string& count) {
  for (const char* program : {"iptables-restore", "iptables"}) {
    std::string real = txtest::FindProgram(program);
    // A failed ASSERT returns from this helper only, which must therefore return void; the calling
    // test goes on and fails later on its counts.
    ASSERT_FALSE(real.empty()) << program;
    txtest::WriteFile(bin + "/" + program,
                      "#!/bin/sh\necho " + std::string(program) + " >> " +
                          count + "\nexec " + real + " \"$@\"\n",
                      0755);
  }
}

// All or nothing: a refused line anywhere leaves none of the commit's lines
// in the chains, however far the commit had got (filter applied before the
// mangle block was refused; or refused itself), every refused line is named
// (a bad option is seen while reading, a missing chain only when applying),
// an absent delete stays absent, and every other line is not applied.
TEST(ExecutorTest, AllOrNothingLeavesNoLineOfARefusedCommit) {
  TX_NETNS_OR_SKIP(ns);
  const std::string filter1 = "iptables -A useraccess -s 10.0.0.1 -j ACCEPT";
  const std::string filter2 = "iptables -I fwdpolicy 1 -s 10.0.0.2 -j DROP";
  const std::string absent = "iptables -D useraccess -s 10.9.9.9 -j ACCEPT";
  const std::string mangle1 =
      "iptables -t mangle -A qosup -j MARK --set-mark 1";
  const std::string mangle2 =
      "iptables -t mangle -A qosdn -j MARK --set-mark 2";
  const std::string no_chain =
      "iptables -t mangle -A nochain -m time --days Mon -j ACCEPT";
  const std::string bad_option =
      "iptables -t mangle -A qosup --bogus -j ACCEPT";
  const std::string bad_filter = "iptables -A useraccess -j NOSUCHCHAIN";
  const std::string tcpmss = "iptables -A useraccess -j TCPMSS --set-mss 1400";
  const std::string kNoChain = "No chain/target/match by that name.";
  const std::string kBogus = "unknown option \"--bogus\"";
  // outcomes has one entry per queued line, in queue order, whatever the table or the moment at
  // which the line was judged.
  struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> outcomes;
  } cases[] = {
      {"mangle refused after filter applied",
       {filter1, absent, filter2, mangle1, no_chain, mangle2, bad_option},
       {"not-applied " + filter1, "absent " + absent, "not-applied " + filter2,
        "not-applied " + mangle1, "refused " + no_chain + ": " + kNoChain,
        "not-applied " + mangle2, "refused " + bad_option + ": " + kBogus}},
      {"filter refused, mangle probed",
       {filter1, bad_filter, mangle1, bad_option, mangle2},
       {"not-applied " + filter1,
        "refused " + bad_filter + ": Chain 'NOSUCHCHAIN' does not exist",
        "not-applied " + mangle1, "refused " + bad_option + ": " + kBogus,
        "not-applied " + mangle2}},
      {"refused by the kernel",
       {filter1, tcpmss, mangle1},
       {"not-applied " + filter1,
        "refused " + tcpmss +
            ": RULE_APPEND failed (Invalid argument): rule in chain useraccess",
        "not-applied " + mangle1}},
      {"a line that is no iptables line",
       {filter1, "echo hello", mangle1},
       {"not-applied " + filter1,
        "refused echo hello: not an iptables command (the first word must be "
        "iptables)",
        "not-applied " + mangle1}},
  };
  // The cases share one namespace and nothing is cleaned up between them. Each must leave the
  // chains empty, or the next one's chain checks fail as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Drive(*ns, Joined(c.lines) + "checked all\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Lines(r.out), c.outcomes) << r.err;
    std::vector<std::string> expected_refusals;
    // Derives the expected reports from the outcomes, so each reason is written once. "refused "
    // has 8 characters, so "refused echo hello: not an..." becomes "ipbatch: refused: echo hello:
    // not an...".
    for (const std::string& outcome : c.outcomes) {
      if (outcome.rfind("refused ", 0) == 0) {
        expected_refusals.push_back("ipbatch: refused: " + outcome.substr(8));
      }
    }
    // Reported in the order they are found.
    std::vector<std::string> refusals = Refusals(r.err);
    // Both sides are sorted because the reports need not follow queue order: a bad option may be
    // found while reading, before an earlier line's missing chain is found while applying. The
    // outcomes on standard output are compared unsorted.
    std::sort(refusals.begin(), refusals.end());
    std::sort(expected_refusals.begin(), expected_refusals.end());
    EXPECT_EQ(refusals, expected_refusals) << r.err;
    // The runs that look for refused lines never apply one.
    EXPECT_FALSE(txtest::Contains(r.err, "probe run")) << r.err;
    // Looks at both filter chains and, below, both mangle chains, since filter may already have
    // been applied when mangle is refused and must then be undone.
    for (const char* chain : {"useraccess", "fwdpolicy"}) {
      EXPECT_EQ(ns->ChainRules("filter", chain), std::vector<std::string>{})
          << chain;
    }
    for (const char* chain : {"qosup", "qosdn"}) {
      EXPECT_EQ(ns->ChainRules("mangle", chain), std::vector<std::string>{})
          << chain;
    }
  }
}

// A clean all-or-nothing commit applies every line with one restore run per
// table, as a best-effort commit does.
TEST(ExecutorTest, AllOrNothingCleanCommitCostsOneRunPerTable) {
  TX_NETNS_OR_SKIP(ns);
  txtest::TempDir bin;
  const std::string count = bin.path() + "/count";
  InstallCountingWrappers(bin.path(), count);
  // The tables alternate filter, mangle, filter on purpose. Lines must be grouped by table to need
  // only two runs, yet the outcomes must still come back in queue order.
  const std::vector<std::string> lines = {
      "iptables -A useraccess -s 10.0.0.1 -j ACCEPT",
      "iptables -t mangle -A qosup -j MARK --set-mark 1",
      "iptables -A useraccess -s 10.0.0.2 -m time --days Tue -j ACCEPT",
  };
  ProcessResult r = Drive(*ns, Joined(lines) + "checked all\n",
                          {{"PATH", txtest::PathWith(bin.path())}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"applied " + lines[0],
                                                    "applied " + lines[1],
                                                    "applied " + lines[2]}));
  // Exactly two restore runs and no single iptables run, so an extra run to check the lines in
  // advance or to take a copy through these programs would fail here.
  EXPECT_EQ(Lines(txtest::ReadFile(count)),
            (std::vector<std::string>{"iptables-restore", "iptables-restore"}));
  EXPECT_EQ(ns->ChainRules("filter", "useraccess").size(), 2u);
  EXPECT_EQ(ns->ChainRules("mangle", "qosup").size(), 1u);
}

// A hanging iptables-restore (asleep, its CPU time not growing; one that
// ignores SIGTERM, too) is ended after IPTABLES_TIMEOUT: its lines are
// refused with a message that says so, the rest of the commit is not tried
// (all or nothing: not applied), and the commit fails, in both modes.
TEST(ExecutorTest, AHangingIptablesRestoreIsEndedAfterTheTimeLimit) {
  TX_NETNS_OR_SKIP(ns);
  txtest::GatewayRoot root;
  root.Write("/var/tarvex/ipbatch/settings", "IPTABLES_TIMEOUT=1\n");
  txtest::TempDir bin;
  txtest::WriteFile(bin.path() + "/iptables-restore",
                    "#!/bin/sh\ntrap '' TERM\nsleep 30\n", 0755);
  const std::string filter = "iptables -A useraccess -s 10.0.0.1 -j ACCEPT";
  const std::string mangle = "iptables -t mangle -A qosup -j MARK --set-mark 1";
  const std::string kEnded =
      "iptables-restore hung (no CPU time used for 1 s) and was ended; ";
  const std::string kNotTried =
      "not tried: an iptables program of this commit hung (no CPU time used "
      "for 1 s)";
  for (const char* commit : {"commit", "checked all"}) {
    SCOPED_TRACE(commit);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = Drive(
        *ns, filter + "\n" + mangle + "\n" + commit + "\n",
        {{"TARVEX_ROOT", root.path()}, {"PATH", txtest::PathWith(bin.path())}});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_LT(seconds, 8.0);
    std::vector<std::string> refused = Refusals(r.err);
    bool checked = std::string(commit) != "commit";
    ASSERT_EQ(refused.size(), checked ? 1u : 2u) << r.err;
    EXPECT_TRUE(txtest::Contains(refused[0], filter + ": " + kEnded))
        << refused[0];
    if (checked) {
      EXPECT_EQ(Lines(r.out).back(), "not-applied " + mangle);
    } else {
      EXPECT_EQ(refused[1], "ipbatch: refused: " + mangle + ": " + kNotTried);
    }
  }
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"), std::vector<std::string>{});
}

// An iptables-restore that works longer than IPTABLES_TIMEOUT (here a
// wrapper script whose child uses the CPU for two to three seconds before
// the real restore runs) is not ended: the commit succeeds and its lines are
// in place.
TEST(ExecutorTest, AWorkingIptablesRestoreOutlivesTheTimeLimit) {
  TX_NETNS_OR_SKIP(ns);
  txtest::GatewayRoot root;
  root.Write("/var/tarvex/ipbatch/settings", "IPTABLES_TIMEOUT=1\n");
  txtest::TempDir bin;
  std::string real =
      txtest::RunProcess({"sh", "-c", "command -v iptables-restore"}).out;
  while (!real.empty() && real.back() == '\n') real.pop_back();
  ASSERT_FALSE(real.empty());
  txtest::WriteFile(bin.path() + "/iptables-restore",
                    "#!/bin/sh\n"
                    "sh -c 'end=$(( $(date +%s) + 3 )); "
                    "while [ \"$(date +%s)\" -lt \"$end\" ]; do :; done'\n"
                    "exec " +
                        real + " \"$@\"\n",
                    0755);
  const std::string line = "iptables -A useraccess -s 10.0.0.1 -j ACCEPT";
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = Drive(
      *ns, line + "\ncommit\n",
      {{"TARVEX_ROOT", root.path()}, {"PATH", txtest::PathWith(bin.path())}});
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_GT(seconds, 1.5);
  EXPECT_EQ(ns->ChainRules("filter", "useraccess"),
            std::vector<std::string>{"-A useraccess -s 10.0.0.1/32 -j ACCEPT"});
}

// Every report is one whole line: control characters of the line and of
// iptables' message are escaped, a NUL queued with the std::string form
// included; a refused line that the executor rewrote is followed by the
// form it applied.
TEST(ExecutorTest, ReportsAreWholeLinesAndShowTheAppliedForm) {
  TX_NETNS_OR_SKIP(ns);
  // The length 46 is needed because a string built from the bare literal would end at the NUL. It
  // counts 34 characters up to the address, the NUL, 10 for " -j ACCEPT" and the newline; a change
  // to the text must change the number too.
  ProcessResult r = Drive(
      *ns, std::string("iptables -A useraccess -s 10.0.0.1\0 -j ACCEPT\n", 46) +
               "iptables -A useraccess -s 10.0.0.\x01 -j ACCEPT\n"
               "iptables -A nochain -m time --days Mon -j ACCEPT\n"
               "commit\n");
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> err = Lines(r.err);
  // Three refusals and one extra line: only the --days rule was rewritten, so only it is followed
  // by an applied form. The number also shows that no control character split a report in two.
  ASSERT_EQ(err.size(), 4u) << r.err;
  EXPECT_TRUE(txtest::Contains(
      err[0],
      "ipbatch: refused: iptables -A useraccess -s 10.0.0.1\\0 -j "
      "ACCEPT: "))
      << err[0];
  // The control character is escaped twice here, once in the queued line and once in iptables' own
  // message, which quotes the address back.
  EXPECT_EQ(err[1],
            "ipbatch: refused: iptables -A useraccess -s 10.0.0.\\x01 -j "
            "ACCEPT: host/network `10.0.0.\\x01' not found");
  EXPECT_EQ(err[2],
            "ipbatch: refused: iptables -A nochain -m time --days Mon -j "
            "ACCEPT: No chain/target/match by that name.");
  EXPECT_EQ(err[3],
            "ipbatch:   applied as: iptables -A nochain -m time --kerneltz "
            "--weekdays Mon -j ACCEPT");
}

TEST(ExecutorTest, ListRulesGivesTheRulesOfATable) {
  TX_NETNS_OR_SKIP(ns);
  ProcessResult r = Drive(*ns,
                          "iptables -A useraccess -s 10.0.0.1 -j ACCEPT\n"
                          "iptables -A useraccess -s 10.0.0.2 -j DROP\n"
                          "commit\n"
                          "list filter\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> rules;
  // Keeps only the rules of useraccess, because the listing covers the whole table, including
  // rules the namespace had before this commit.
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind("rule: -A useraccess ", 0) == 0) rules.push_back(line);
  }
  EXPECT_EQ(rules, (std::vector<std::string>{
                       "rule: -A useraccess -s 10.0.0.1/32 -j ACCEPT",
                       "rule: -A useraccess -s 10.0.0.2/32 -j DROP"}));
  // A rule that this script did not add, which shows that list reads the table from the kernel and
  // does not merely repeat what was committed.
  EXPECT_TRUE(txtest::Contains(r.out, "rule: -A FORWARD -j useraccess\n"))
      << r.out;

  // The cases keep a well-formed but unknown table apart from a word that is no table name at all;
  // both fail with their own message. Under dry run the list succeeds but prints no rules.
  struct {
    std::string input;
    txtest::Env env;
    int exit_code;
    std::string out;
    std::string said;
  } cases[] = {
      {"list nosuchtable\n",
       {},
       1,
       "",
       "cannot list the rules of table nosuchtable: "},
      {"list fil;ter\n", {}, 1, "", "not a table name"},
      {"list filter\n", {{"TARVEX_DRY_RUN", "1"}}, 0, "", ""},
  };
  for (const auto& c : cases) {
    ProcessResult listed = Drive(*ns, c.input, c.env);
    EXPECT_EQ(listed.exit_code, c.exit_code) << c.input << listed.err;
    EXPECT_EQ(listed.out, c.out) << c.input;
    EXPECT_TRUE(txtest::Contains(listed.err, c.said)) << listed.err;
  }
}

// Two threads queue at the same time and commit at the same time: each
// commit holds exactly its own thread's lines (also when one of them commits
// all or nothing and learns its outcomes).
TEST(ExecutorTest, ThreadsCommitOnlyTheirOwnLines) {
  TX_NETNS_OR_SKIP(ns);
  const int kLines = 200;
  std::string input;
  // The leading 1 or 2 names the thread that gets the line. Lines of both threads alternate, so a
  // queue shared between them would mix useraccess and fwdpolicy within one commit.
  for (int i = 0; i < kLines; ++i) {
    input += "1 iptables -A useraccess -s 10.1." + std::to_string(i / 250) +
             "." + std::to_string(i % 250 + 1) + " -j ACCEPT\n";
    input += "2 iptables -A fwdpolicy -s 10.2." + std::to_string(i / 250) +
             "." + std::to_string(i % 250 + 1) + " -j ACCEPT\n";
  }
  input += "1 commit\n2 commit\n";

  txtest::TempDir dir;
  const std::string record = dir.path() + "/record";
  ProcessResult recorded =
      Drive(*ns, input, {{"TARVEX_IPBATCH_RECORD", record}}, {"--threads"});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  std::vector<std::string> lines = txtest::RecordedLines(record);
  ASSERT_EQ(lines.size(), 2u * kLines + 2);
  // The record holds two blocks of 200 lines, each closed by its commit: 402 entries, with blocks
  // starting at 0 and 201 and commits at 200 and 401.
  for (size_t block : {size_t{0}, size_t{kLines + 1}}) {
    EXPECT_EQ(lines[block + kLines], "commit");
    // Either thread may commit first, so the block's first line decides which chain the rest of it
    // must name.
    std::string chain = lines[block].find("useraccess") != std::string::npos
                            ? "useraccess"
                            : "fwdpolicy";
    for (size_t i = block; i < block + kLines; ++i) {
      EXPECT_NE(lines[i].find(" " + chain + " "), std::string::npos)
          << "commit at line " << block << " holds " << lines[i];
    }
  }

  // Cuts off the 9 characters of the final "2 commit\n" and puts the all-or-nothing form in their
  // place. Thread 1 keeps its plain commit, so the two modes run side by side.
  std::string checked =
      input.substr(0, input.size() - strlen("2 commit\n")) + "2 checked all\n";
  ProcessResult applied = Drive(*ns, checked, {}, {"--threads"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  std::vector<std::string> outcomes = Lines(applied.out);
  // Only thread 2 asked for outcomes, so there are 200 and not 400, starting with its own first
  // line.
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(outcomes.front(),
            "applied iptables -A fwdpolicy -s 10.2.0.1 -j ACCEPT");
  std::vector<std::string> user = ns->ChainRules("filter", "useraccess");
  std::vector<std::string> fwd = ns->ChainRules("filter", "fwdpolicy");
  ASSERT_EQ(user.size(), static_cast<size_t>(kLines));
  ASSERT_EQ(fwd.size(), static_cast<size_t>(kLines));
  // The first rule of one chain and the last of the other, together with the exact sizes, check
  // that each thread's lines landed in the order it queued them. With 200 lines i / 250 stays 0,
  // so the sources run from .0.1 to .0.200.
  EXPECT_EQ(user.front(), "-A useraccess -s 10.1.0.1/32 -j ACCEPT");
  EXPECT_EQ(fwd.back(), "-A fwdpolicy -s 10.2.0.200/32 -j ACCEPT");
}

}  // namespace
