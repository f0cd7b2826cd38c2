// What the benchmark drivers share: a clock, programs run without a shell,
// the restore input and argument vectors of the baselines, network
// namespaces of the driver's own, and the result rows that scripts/bench
// turns into one table.
#ifndef TARVEX_BENCH_BENCH_UTIL_H_
#define TARVEX_BENCH_BENCH_UTIL_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Seconds on the monotonic clock.
double Now();

// The median of `values`; 0 for none.
double Median(std::vector<double> values);

// Writes the whole of `text` to `path` (created or truncated); false with
// *why on failure.
bool WriteText(const std::string& path, const std::string& text,
               std::string* why);

// The lines of `text` without their '\n'.
std::vector<std::string> SplitLines(const std::string& text);

// Runs argv[0] (found on PATH) with argv, standard input from `stdin_path`
// ("/dev/null" when empty), standard output and error to /dev/null, and
// waits. Returns the exit status, 128 + signal, or -1 when it could not be
// started. This is the bare cost of one program run: nothing is captured.
// With `max_rss_kb`, the program's peak resident memory (wait4's ru_maxrss,
// KiB: its own or its largest child's, whichever is larger) goes there.
int RunQuiet(const std::vector<std::string>& argv,
             const std::string& stdin_path = "", long* max_rss_kb = nullptr);

// Runs argv and returns its standard output; *status gets the exit status
// (-1 when it could not be started). Standard error goes to /dev/null.
std::string RunCapture(const std::vector<std::string>& argv, int* status);

// One queued line ("iptables -A  chain ...") as the executor applies it.
struct AppliedLine {
  std::string table;               // filter, mangle, ...
  std::vector<std::string> words;  // rewritten words, no "iptables", no -t
  std::string restore_line;        // the words as one restore input line
};

// The queued lines prepared as the executor prepares them (split, table
// taken out, legacy options rewritten, rendered for iptables-restore);
// false with *why when a line is refused.
bool PrepareLines(const std::vector<std::string>& queued,
                  std::vector<AppliedLine>* applied, std::string* why);

// Baseline (a): all lines as one iptables-restore input, one block per
// table in order of first appearance, each ended by COMMIT.
std::string RestoreInput(const std::vector<AppliedLine>& lines);

// Baseline (b): the argument vector of one "iptables --wait -t TABLE ..."
// run per line.
std::vector<std::vector<std::string>> PerLineCommands(
    const std::vector<AppliedLine>& lines);

// Baseline (b) estimated for long runs: every `every`-th line is run and
// timed as its own iptables, the lines between are applied by one untimed
// iptables-restore each (input written to `scratch`), so that the chains
// have the sizes they would have; the timed runs are scaled to all lines.
// Returns the estimate in seconds, or -1 with *why.
double PerLineSampled(const std::vector<AppliedLine>& lines, size_t every,
                      const std::string& scratch, std::string* why);

// A network namespace made by this process (named tx_<pid>_<n>, so that
// scripts/lib/netns.sh removes it should this process die), with
// gateway/chains.rules loaded. While it is entered, the calling thread and
// every program it starts live in it; nothing is ever applied elsewhere:
// Enter() verifies the switch and aborts the process when it did not
// happen. Destruction leaves the namespace (if entered) and deletes it.
class Namespace {
 public:
  // A new namespace with the chains loaded, entered; nullptr with *why
  // when it cannot be made. REQUIRES: the calling thread is not inside
  // another Namespace.
  static std::unique_ptr<Namespace> Create(const std::string& chains_path,
                                           std::string* why);
  // The existing namespace `name` (made by scripts/bench for this run),
  // entered, with the chains loaded afresh; left but not deleted on
  // destruction. nullptr with *why when it cannot be entered.
  static std::unique_ptr<Namespace> Join(const std::string& name,
                                         const std::string& chains_path,
                                         std::string* why);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }

  // The number of rules of `chain` in `table`, read with iptables-save
  // inside; -1 when it cannot be read.
  long CountRules(const std::string& table, const std::string& chain) const;

 private:
  Namespace() = default;
  void Enter();
  // Opens the named namespace (name_ set), enters it and loads the
  // gateway's chains from `chains_path`; false with *why set.
  bool EnterWithChains(const std::string& chains_path, std::string* why);
  void Leave();

  std::string name_;
  int fd_ = -1;
  bool entered_ = false;
  bool owned_ = true;  // deleted on destruction
};

// Ends a benchmark run with `why`: the benchmark's main catches it, after the
// destructors on the way have removed namespaces, files and the database.
[[noreturn]] void Fail(const std::string& why);

// Runs a benchmark program's `main_body`; a Fail (or any exception) is
// reported on standard error as "NAME: reason" and gives exit status 1.
int RunMain(const char* name, int (*main_body)(int, char**), int argc,
            char** argv);

// Namespace::Create, or Fail with its reason.
std::unique_ptr<Namespace> FreshNamespace(const std::string& chains_path);

// Where result rows go (scripts/bench collects them into one table); the
// drivers set it once at start. Defaults to stdout.
void SetRowStream(FILE* stream);

// One row of the results table. Fields: benchmark, case, what was measured
// (ours), what it is compared with, the ratio, the target, and "met",
// "missed" or "-" (no target).
void Row(const std::string& benchmark, const std::string& what,
         const std::string& measured, const std::string& against,
         const std::string& ratio, const std::string& target,
         const std::string& verdict);

// A note row: free text under the table (how a figure was measured).
void Note(const std::string& text);

// A data line "KIND|TEXT" for scripts/bench (e.g. the points of a curve).
void Data(const std::string& kind, const std::string& text);

// printf into a std::string.
std::string Format(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// "12.3 ms" / "1.23 s" for a duration in seconds.
std::string Duration(double seconds);

// "1.07x" for a ratio.
std::string Ratio(double ratio);

// "7,500" for 7500.
std::string Count(long long n);

}  // namespace bench

#endif  // TARVEX_BENCH_BENCH_UTIL_H_
