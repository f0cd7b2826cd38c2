// The batch executor against the two ways of applying the same lines
// without it: (a) one iptables-restore --noflush input prepared in advance,
// and (b) one iptables process per line; and its recovery from failing
// lines. Every run goes into a fresh network namespace of this process
// with the gateway's chains loaded.
//
//   commit_bench --chains gateway/chains.rules [--quick]
//
// Prints result rows ("row|..."), which scripts/bench puts into its table.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "host/ipbatch.h"

namespace {

// Program runs started by the executor, counted by the interposed
// posix_spawnp below.
long restore_runs = 0;
long iptables_runs = 0;

}  // namespace

// The executor starts its programs with posix_spawnp; this executable
// exports its own (linked with -rdynamic), counts them and forwards.
extern "C" int posix_spawnp(pid_t* pid, const char* file,
                            const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr, char* const argv[],
                            char* const envp[]) {
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);
  static Spawn real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawnp"));
  if (real == nullptr) std::abort();
  if (std::strcmp(file, "iptables-restore") == 0) ++restore_runs;
  if (std::strcmp(file, "iptables") == 0) ++iptables_runs;
  return real(pid, file, actions, attr, argv, envp);
}

namespace {

using bench::Duration;
using bench::Format;
using bench::Ratio;
using bench::Row;

std::string chains_path;

using bench::Fail;

std::unique_ptr<bench::Namespace> FreshNamespace() {
  return bench::FreshNamespace(chains_path);
}

// Line i of a commit of user-like rules in "useraccess", as the plug-in
// queues them: addresses, ports, some with a time match in the old form
// (rewritten by the executor), some with a negated destination, all with
// a MAC match.
std::string RuleLine(size_t i) {
  std::string line = Format(
      "iptables -A  useraccess -t filter -p %s -s 10.%zu.%zu.%zu",
      i % 3 == 0 ? "udp" : "tcp", 20 + i / 62500, (i / 250) % 250, i % 250 + 1);
  if (i % 5 == 0) {
    line += Format(" -d ! 172.16.%zu.0/24", i % 250);
  } else {
    line += Format(" -d 10.%zu.0.0/16", 100 + i % 100);
  }
  line += i % 7 == 0 ? Format(" -m multiport --dports %zu,%zu", 1000 + i % 9000,
                              2000 + i % 9000)
                     : Format(" --dport %zu", 1 + i % 65000);
  if (i % 4 == 0) {
    line +=
        " -m time --timestart 08:00 --timestop 18:00 --days "
        "Mon,Tue,Wed,Thu,Fri";
  }
  line += Format(" -m mac --mac-source 02:00:00:%02zx:%02zx:%02zx",
                 (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  line += i % 2 == 0 ? " -j DROP" : " -j ACCEPT";
  return line;
}

std::vector<std::string> CleanLines(size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (size_t i = 0; i < count; ++i) lines.push_back(RuleLine(i));
  return lines;
}

// The clean lines with `failing` "-D" lines of rules that do not exist
// spread evenly through them.
std::vector<std::string> WithFailures(const std::vector<std::string>& clean,
                                      size_t failing) {
  std::vector<std::string> lines;
  lines.reserve(clean.size() + failing);
  size_t next = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    if (next < failing && i == (2 * next + 1) * clean.size() / (2 * failing)) {
      lines.push_back(
          Format("iptables -D  useraccess -t filter -s 10.250.%zu.%zu -j DROP",
                 next / 250, next % 250 + 1));
      ++next;
    }
    lines.push_back(clean[i]);
  }
  return lines;
}

// What one commit through the executor cost and did.
struct ExecutorRun {
  double seconds = 0;
  // Reports of lines that did not apply: "ipbatch: refused:", or for a
  // delete of a rule that is not there "ipbatch: already absent:" (the
  // executor finds those through the same failing runs).
  long refused = 0;
  long restore_runs = 0;
  long iptables_runs = 0;
};

// Queues `lines` and commits them in the current namespace; the reports on
// standard error are counted, not shown.
ExecutorRun CommitThroughExecutor(const std::vector<std::string>& lines) {
  char report_path[] = "/tmp/tx_bench_reports.XXXXXX";
  int report_fd = mkstemp(report_path);
  if (report_fd < 0) Fail("cannot make a temporary file");
  unlink(report_path);
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(report_fd, STDERR_FILENO);

  restore_runs = iptables_runs = 0;
  ExecutorRun run;
  double start = bench::Now();
  for (const std::string& line : lines) ipbatch(line);
  ipbatch("commit");
  run.seconds = bench::Now() - start;
  run.restore_runs = restore_runs;
  run.iptables_runs = iptables_runs;

  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string reports;
  lseek(report_fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(report_fd, buf, sizeof buf)) > 0) {
    reports.append(buf, static_cast<size_t>(n));
  }
  close(report_fd);
  for (const std::string& report : bench::SplitLines(reports)) {
    if (report.rfind("ipbatch: refused:", 0) == 0 ||
        report.rfind("ipbatch: already absent:", 0) == 0) {
      ++run.refused;
    }
  }
  return run;
}

void ExpectRules(const bench::Namespace& ns, long expected,
                 const std::string& what) {
  long found = ns.CountRules("filter", "useraccess");
  if (found != expected) {
    Fail(Format("%s left %ld rules in useraccess, expected %ld", what.c_str(),
                found, expected));
  }
}

// Baseline (a): the prepared input from a file, one iptables-restore.
double CommitByRestore(const std::string& input_path) {
  double start = bench::Now();
  int status =
      bench::RunQuiet({"iptables-restore", "--noflush", "--wait"}, input_path);
  double seconds = bench::Now() - start;
  if (status != 0) Fail("baseline iptables-restore failed");
  return seconds;
}

struct Sizes {
  size_t lines;
  int reps;               // executor and (a)
  int per_line_reps;      // (b)
  size_t per_line_every;  // (b) estimated from every n-th line when > 1
  double per_line_target;
};

// "commit" for the system's iptables, or "commit (legacy)".
std::string backend_label = "commit";

void CommitBenchmark(const Sizes& size) {
  std::vector<std::string> lines = CleanLines(size.lines);
  std::vector<bench::AppliedLine> applied;
  std::string why;
  if (!bench::PrepareLines(lines, &applied, &why)) Fail(why);
  char input_path[] = "/tmp/tx_bench_restore.XXXXXX";
  int fd = mkstemp(input_path);
  if (fd < 0) Fail("cannot make a temporary file");
  close(fd);
  const std::string scratch = std::string(input_path) + ".scratch";
  if (!bench::WriteText(input_path, bench::RestoreInput(applied), &why)) {
    Fail(why);
  }
  const long expected = static_cast<long>(size.lines);

  std::vector<double> ours, restore, per_line;
  for (int rep = 0; rep < size.reps; ++rep) {
    {
      auto ns = FreshNamespace();
      ExecutorRun run = CommitThroughExecutor(lines);
      if (run.refused != 0) Fail("the executor refused clean lines");
      ExpectRules(*ns, expected, "the executor");
      ours.push_back(run.seconds);
    }
    {
      auto ns = FreshNamespace();
      restore.push_back(CommitByRestore(input_path));
      ExpectRules(*ns, expected, "baseline (a)");
    }
  }
  for (int rep = 0; rep < size.per_line_reps; ++rep) {
    auto ns = FreshNamespace();
    double seconds =
        bench::PerLineSampled(applied, size.per_line_every, scratch, &why);
    if (seconds < 0) Fail(why);
    per_line.push_back(seconds);
    ExpectRules(*ns, expected, "baseline (b)");
  }
  unlink(input_path);
  unlink(scratch.c_str());

  double t = bench::Median(ours);
  double a = bench::Median(restore);
  double b = bench::Median(per_line);
  std::string what =
      bench::Count(static_cast<long long>(size.lines)) + " lines";
  std::string estimated =
      size.per_line_every > 1
          ? Format(" (est. from every %zu-th line)", size.per_line_every)
          : "";
  Row(backend_label, what, Duration(t), "(a) restore " + Duration(a),
      Ratio(t / a), "<= 1.15x", t / a <= 1.15 ? "met" : "missed");
  Row(backend_label, what, Duration(t),
      "(b) per line " + Duration(b) + estimated, Ratio(b / t) + " faster",
      Format(">= %.0fx faster", size.per_line_target),
      b / t >= size.per_line_target ? "met" : "missed");
  bench::Note(Format(
      "%s %s lines: medians of %d runs (executor, (a)) and %d run(s) "
      "of (b)%s, "
      "each in a fresh namespace; (a)/(b) alone: %s",
      backend_label.c_str(),
      bench::Count(static_cast<long long>(size.lines)).c_str(), size.reps,
      size.per_line_reps, estimated.c_str(), Ratio(b / a).c_str()));
}

// Puts iptables-legacy, iptables-legacy-restore and iptables-legacy-save
// first on PATH under the names the executor and the baselines use.
void UseLegacyBackend(const std::string& dir) {
  const char* path = std::getenv("PATH");
  std::string search = std::string(path != nullptr ? path : "") +
                       ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (const char* name : {"iptables", "iptables-restore", "iptables-save"}) {
    std::string legacy = std::string(name) == "iptables"
                             ? "iptables-legacy"
                             : "iptables-legacy" + std::string(name + 8);
    std::string found;
    size_t start = 0;
    while (found.empty() && start <= search.size()) {
      size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      std::string candidate = search.substr(start, end - start) + "/" + legacy;
      if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
      }
      start = end + 1;
    }
    if (found.empty()) Fail(legacy + " not found (package iptables)");
    if (symlink(found.c_str(), (dir + "/" + name).c_str()) != 0) {
      Fail("cannot link " + legacy + " into " + dir);
    }
  }
  setenv("PATH", (dir + ":" + (path != nullptr ? path : "")).c_str(), 1);
  backend_label = "commit (legacy)";
}

// The least that one failing line costs any recovery through
// iptables-restore, which names one failing line per run: one run holding a
// "-D" of a rule that is not there, on a table that holds the `count` clean
// lines. iptables-nft reads all rules of the table for it.
double FailingRunFloor(const std::vector<std::string>& clean, int reps) {
  char input_path[] = "/tmp/tx_bench_failing.XXXXXX";
  int fd = mkstemp(input_path);
  if (fd < 0) Fail("cannot make a temporary file");
  close(fd);
  std::string why;
  if (!bench::WriteText(input_path,
                        "*filter\n-D useraccess -s 10.251.0.1 -j DROP\n"
                        "COMMIT\n",
                        &why)) {
    Fail(why);
  }
  std::vector<double> times;
  auto ns = FreshNamespace();
  if (CommitThroughExecutor(clean).refused != 0) Fail("clean lines refused");
  for (int rep = 0; rep < reps; ++rep) {
    double start = bench::Now();
    int status = bench::RunQuiet({"iptables-restore", "--noflush", "--wait"},
                                 input_path);
    times.push_back(bench::Now() - start);
    if (status == 0) Fail("a -D of a missing rule did not fail");
  }
  unlink(input_path);
  return bench::Median(times);
}

void RecoveryBenchmark(size_t count, int reps) {
  std::vector<std::string> clean = CleanLines(count);
  const double floor = FailingRunFloor(clean, 5);
  for (size_t failing : {1, 10, 100}) {
    std::vector<std::string> lines = WithFailures(clean, failing);
    std::vector<double> clean_times, failing_times;
    ExecutorRun last;
    for (int rep = 0; rep < reps; ++rep) {
      {
        auto ns = FreshNamespace();
        clean_times.push_back(CommitThroughExecutor(clean).seconds);
      }
      auto ns = FreshNamespace();
      last = CommitThroughExecutor(lines);
      failing_times.push_back(last.seconds);
      if (last.refused != static_cast<long>(failing)) {
        Fail(Format("%zu failing lines gave %ld reports", failing,
                    last.refused));
      }
      ExpectRules(*ns, static_cast<long>(count), "recovery");
    }
    double t = bench::Median(failing_times);
    double c = bench::Median(clean_times);
    double per_failure = (t - c) / static_cast<double>(failing);
    // Bounded by the failing lines: no line-by-line fall-back, a number of
    // restore runs that follows the failures, not the lines, and no more
    // time than the clean commit, one wasted reading of it (the first run,
    // which finds the first failure) and one failing run on the whole
    // table per failing line.
    double bound = 2 * c + static_cast<double>(failing) * floor;
    bool bounded = last.iptables_runs == 0 &&
                   last.restore_runs <= 2 * static_cast<long>(failing) + 2 &&
                   t <= bound;
    Row("recovery",
        Format("%s lines, %zu failing -D",
               bench::Count(static_cast<long long>(count)).c_str(), failing),
        Duration(t) + Format(" (%ld restore runs, %ld iptables runs, +%s per "
                             "failing line)",
                             last.restore_runs, last.iptables_runs,
                             Duration(per_failure).c_str()),
        "clean " + Duration(c) + "; one failing run on the full table " +
            Duration(floor),
        Ratio(t / c),
        "<= 2 clean + F failing runs (" + Duration(bound) +
            "); <= 2F+2 runs, none per line",
        bounded ? "met" : "missed");
  }
}

int Main(int argc, char** argv) {
  bool quick = false;
  bool legacy = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--chains") == 0 && i + 1 < argc) {
      chains_path = argv[++i];
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--legacy") == 0) {
      legacy = true;
    } else {
      std::fprintf(stderr,
                   "usage: commit_bench --chains gateway/chains.rules "
                   "[--quick] [--legacy] [--only commit|recovery]\n");
      return 2;
    }
  }
  if (chains_path.empty()) Fail("--chains is required");
  // Nothing here may touch this machine's own tables: every run is inside
  // a namespace that Namespace::Create enters and verifies.
  char legacy_dir[] = "/tmp/tx_bench_legacy.XXXXXX";
  if (legacy) {
    if (mkdtemp(legacy_dir) == nullptr) Fail("cannot make a directory");
    UseLegacyBackend(legacy_dir);
  }
  if (only.empty() || only == "commit") {
    if (quick) {
      CommitBenchmark({1000, 3, 1, 1, 50});
    } else {
      CommitBenchmark({1000, 9, 3, 1, 50});
      // One iptables per line on a growing legacy table takes minutes at
      // 7,500 lines: every 10th line stands for the ten.
      CommitBenchmark({7500, 7, 1, legacy ? size_t{10} : size_t{1}, 150});
    }
  }
  if (!legacy && (only.empty() || only == "recovery")) {
    if (quick) {
      RecoveryBenchmark(1000, 1);
    } else {
      RecoveryBenchmark(1000, 5);
      RecoveryBenchmark(7500, 3);
    }
  }
  if (legacy) {
    for (const char* name : {"iptables", "iptables-restore", "iptables-save"}) {
      unlink((std::string(legacy_dir) + "/" + name).c_str());
    }
    rmdir(legacy_dir);
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  return bench::RunMain("commit_bench", Main, argc, argv);
}
