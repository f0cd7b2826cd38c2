/*
 * Runs external programs with posix_spawnp, and builds on that to apply iptables rule lines inside
 * separate network namespaces and time the work. PrepareLines turns queued lines into AppliedLine
 * values; RestoreInput joins these into one restore input, PerLineCommands makes one argument
 * vector of each, and PerLineSampled mixes both forms. A Namespace switches the calling thread, so
 * programs started later from that thread act inside it until the destructor switches back. Shared
 * state includes the descriptor of the starting namespace, which must be opened before the first
 * switch, and the stream that takes the result lines.
 */
#include "bench/bench_util.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "tarvexd/legacy_options.h"
#include "tarvexd/restore_input.h"

// Passed at each spawn, so a PATH changed with setenv beforehand also reaches the started
// programs.
extern char** environ;

namespace bench {

namespace {

// Null means stdout. The stream is borrowed: it is flushed after each line but not closed here.
FILE* row_stream = nullptr;

// Spawn file actions destroyed on every path.
class Actions {
 public:
  Actions() { posix_spawn_file_actions_init(&actions_); }
  ~Actions() { posix_spawn_file_actions_destroy(&actions_); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Retries when a signal interrupts the wait, so the child is still reaped. A normal exit gives 0
// to 255; death by signal gives 128 plus its number, e.g. SIGKILL (9) gives 137.
int WaitFor(pid_t pid, long* max_rss_kb = nullptr) {
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  if (max_rss_kb != nullptr) *max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The pointers borrow the strings' own storage, so `argv` must outlive the result and stay
// unchanged meanwhile. The closing null is the terminator that posix_spawnp requires.
std::vector<char*> Pointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// The inode identity of a namespace file.
bool SameFile(const struct stat& a, const struct stat& b) {
  // An inode number is unique only within its device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The network namespace this process started in, opened once.
int OriginalNamespace() {
  // The static is set by the first call, which therefore has to come before any setns; Create and
  // Join both call this ahead of Enter. thread-self is used because a network namespace belongs to
  // a thread, not to the whole process.
  static int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

// Only differences between two calls mean anything; the monotonic clock does not jump when the
// wall clock is set.
double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes a copy so that sorting leaves the caller's order alone. For an even count the two middle
// values are averaged: 1, 2, 3, 4 has mid = 2 and gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

bool WriteText(const std::string& path, const std::string& text,
               std::string* why) {
  FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose stands first so that it runs even after a short write. Its result counts too, since
  // buffered data may reach the file only here.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) *why = "cannot write " + path + ": " + std::strerror(errno);
  return ok;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final '\n' adds no empty last line, but empty lines inside are kept: "a\n\nb\n" gives "a",
  // "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int RunQuiet(const std::vector<std::string>& argv,
             const std::string& stdin_path, long* max_rss_kb) {
  Actions actions;
  posix_spawn_file_actions_addopen(
      actions.get(), STDIN_FILENO,
      stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  std::vector<char*> args = Pointers(argv);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, hence the comparison with 0.
  if (posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(),
                   environ) != 0) {
    return -1;
  }
  return WaitFor(pid, max_rss_kb);
}

std::string RunCapture(const std::vector<std::string>& argv, int* status) {
  std::string out;
  *status = -1;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it a copy of the
  // write end as standard output, without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  Actions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  std::vector<char*> args = Pointers(argv);
  pid_t pid = -1;
  int rc =
      posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  // The parent must drop its write end before reading, or read would never report end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  *status = WaitFor(pid);
  return out;
}

bool PrepareLines(const std::vector<std::string>& queued,
                  std::vector<AppliedLine>* applied, std::string* why) {
  applied->clear();
  applied->reserve(queued.size());
  for (const std::string& line : queued) {
    // Stops at the first refused line; `applied` then still holds the lines before it.
    tarvexd::ParsedLine parsed = tarvexd::ParseQueuedLine(line);
    if (!parsed.ok) {
      *why = "refused line \"" + line + "\": " + parsed.error;
      return false;
    }
    tarvexd::RewriteLegacyOptions(&parsed.words);
    AppliedLine out;
    out.table = parsed.table;
    out.restore_line = tarvexd::RenderRestoreLine(parsed.words);
    // The move empties parsed.words, so the restore line has to be rendered first.
    out.words = std::move(parsed.words);
    applied->push_back(std::move(out));
  }
  return true;
}

std::string RestoreInput(const std::vector<AppliedLine>& lines) {
  // The map sorts by table name, so the order of first appearance is kept separately. Lines for
  // filter, mangle, filter give a filter block with two lines, then a mangle block with one.
  std::vector<std::string> order;
  std::map<std::string, std::string> blocks;
  for (const AppliedLine& line : lines) {
    auto [it, inserted] = blocks.emplace(line.table, "");
    if (inserted) order.push_back(line.table);
    // Nothing is put between lines, so each restore_line must bring its own line end.
    it->second += line.restore_line;
  }
  std::string input;
  for (const std::string& table : order) {
    input += "*" + table + "\n" + blocks[table] + "COMMIT\n";
  }
  return input;
}

std::vector<std::vector<std::string>> PerLineCommands(
    const std::vector<AppliedLine>& lines) {
  std::vector<std::vector<std::string>> commands;
  commands.reserve(lines.size());
  for (const AppliedLine& line : lines) {
    std::vector<std::string> argv = {"iptables", "--wait", "-t", line.table};
    argv.insert(argv.end(), line.words.begin(), line.words.end());
    commands.push_back(std::move(argv));
  }
  return commands;
}

double PerLineSampled(const std::vector<AppliedLine>& lines, size_t every,
                      const std::string& scratch, std::string* why) {
  // Built before the clock starts, so that assembling the arguments is not part of the measured
  // time.
  std::vector<std::vector<std::string>> commands = PerLineCommands(lines);
  double sampled = 0;
  size_t samples = 0;
  std::vector<AppliedLine> between;
  // Applies the collected lines in one restore run and empties the list; with none collected it
  // does nothing and succeeds. --noflush keeps the rules already loaded.
  auto flush = [&] {
    if (between.empty()) return true;
    if (!WriteText(scratch, RestoreInput(between), why)) return false;
    between.clear();
    if (RunQuiet({"iptables-restore", "--noflush", "--wait"}, scratch) != 0) {
      *why = "iptables-restore of the lines between samples failed";
      return false;
    }
    return true;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (every > 1 && i % every != 0) {
      between.push_back(lines[i]);
      continue;
    }
    // Must precede the timed run, so that rules go in in their original order and the chain has
    // its real length at that point.
    if (!flush()) return -1;
    double start = Now();
    if (RunQuiet(commands[i]) != 0) {
      *why = "baseline iptables run failed";
      return -1;
    }
    sampled += Now() - start;
    ++samples;
  }
  if (!flush()) return -1;
  if (samples == 0) return 0;
  // Scales the timed total to all lines: 7,500 lines with every 10th timed give 750 samples, so
  // the sum is multiplied by 10.
  return sampled * static_cast<double>(lines.size()) /
         static_cast<double>(samples);
}

void Fail(const std::string& why) { throw std::runtime_error(why); }

int RunMain(const char* name, int (*main_body)(int, char**), int argc,
            char** argv) {
  // Catching here guarantees that the stack is unwound, so Namespace destructors run before the
  // error is printed. An uncaught exception may end the process without running them.
  try {
    return main_body(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

std::unique_ptr<Namespace> FreshNamespace(const std::string& chains_path) {
  std::string why;
  std::unique_ptr<Namespace> ns = Namespace::Create(chains_path, &why);
  if (!ns) Fail(why);
  return ns;
}

std::unique_ptr<Namespace> Namespace::Create(const std::string& chains_path,
                                             std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root: run scripts/bench as root";
    return nullptr;
  }
  if (OriginalNamespace() < 0) {
    *why = std::string("cannot open /proc/thread-self/ns/net: ") +
           std::strerror(errno);
    return nullptr;
  }
  static std::atomic<int> counter{0};
  std::unique_ptr<Namespace> ns(new Namespace);
  // The process id separates concurrent processes and the counter separates namespaces within one
  // process.
  std::string name =
      "tx_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  if (RunQuiet({"ip", "netns", "add", name}) != 0) {
    *why = "ip netns add " + name + " failed (needs iproute2 and root)";
    return nullptr;
  }
  ns->name_ = name;  // from here on the destructor deletes it
  // On failure the unique_ptr still owns the object, so its destructor leaves and deletes the
  // half-prepared namespace.
  return ns->EnterWithChains(chains_path, why) ? std::move(ns) : nullptr;
}

bool Namespace::EnterWithChains(const std::string& chains_path,
                                std::string* why) {
  fd_ = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    *why = "cannot open /run/netns/" + name_ + ": " + std::strerror(errno);
    return false;
  }
  // Has to come before the restore, because a child starts in the namespace of the thread that
  // spawns it. Without --noflush, the restore replaces the previous contents of the tables named
  // in the file.
  Enter();
  if (RunQuiet({"iptables-restore"}, chains_path) != 0) {
    *why = "iptables-restore < " + chains_path + " failed in " + name_;
    return false;
  }
  return true;
}

std::unique_ptr<Namespace> Namespace::Join(const std::string& name,
                                           const std::string& chains_path,
                                           std::string* why) {
  if (geteuid() != 0 || OriginalNamespace() < 0) {
    *why = "network namespaces need root: run scripts/bench as root";
    return nullptr;
  }
  std::unique_ptr<Namespace> ns(new Namespace);
  ns->name_ = name;
  // Cleared before anything can fail, so that even a failed join does not delete a namespace
  // someone else made.
  ns->owned_ = false;
  return ns->EnterWithChains(chains_path, why) ? std::move(ns) : nullptr;
}

void Namespace::Enter() {
  struct stat target, original, now;
  // The checks run in order: the target must differ from the starting namespace before setns is
  // tried, and afterwards the thread's current namespace must be the target. Any failure aborts,
  // since carrying on could change the rules of the starting namespace.
  if (fstat(fd_, &target) != 0 || fstat(OriginalNamespace(), &original) != 0 ||
      SameFile(target, original) || setns(fd_, CLONE_NEWNET) != 0 ||
      stat("/proc/thread-self/ns/net", &now) != 0 || !SameFile(now, target)) {
    std::fprintf(stderr,
                 "bench: cannot enter network namespace %s (%s); stopping "
                 "so that nothing is applied outside it\n",
                 name_.c_str(), std::strerror(errno));
    std::abort();
  }
  entered_ = true;
}

// setns affects only the calling thread, so this must run on the thread that called Enter. Without
// a successful Enter it does nothing.
void Namespace::Leave() {
  if (!entered_) return;
  if (setns(OriginalNamespace(), CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench: cannot leave network namespace %s (%s)\n",
                 name_.c_str(), std::strerror(errno));
    std::abort();
  }
  entered_ = false;
}

Namespace::~Namespace() {
  // Leaving comes first so that `ip` is started from the original namespace. The descriptor is
  // closed before the delete, because an open one would keep the namespace alive after its name is
  // gone.
  Leave();
  if (fd_ >= 0) close(fd_);
  if (owned_ && !name_.empty() &&
      RunQuiet({"ip", "netns", "delete", name_}) != 0) {
    std::fprintf(stderr, "bench: cannot delete network namespace %s\n",
                 name_.c_str());
  }
}

long Namespace::CountRules(const std::string& table,
                           const std::string& chain) const {
  int status = -1;
  // Reads whichever namespace the calling thread is in; this method does not switch by itself.
  std::string saved = RunCapture({"iptables-save", "-t", table}, &status);
  if (status != 0) return -1;
  // The trailing space keeps a chain from matching longer names: "-A user " does not match "-A
  // useraccess ...".
  const std::string prefix = "-A " + chain + " ";
  long count = 0;
  for (const std::string& line : SplitLines(saved)) {
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

void SetRowStream(FILE* stream) { row_stream = stream; }

void Row(const std::string& benchmark, const std::string& what,
         const std::string& measured, const std::string& against,
         const std::string& ratio, const std::string& target,
         const std::string& verdict) {
  FILE* out = row_stream != nullptr ? row_stream : stdout;
  // Fields are not escaped, so a '|' or line break inside one would shift the columns.
  std::fprintf(out, "row|%s|%s|%s|%s|%s|%s|%s\n", benchmark.c_str(),
               what.c_str(), measured.c_str(), against.c_str(), ratio.c_str(),
               target.c_str(), verdict.c_str());
  // Flushed per line, so that finished rows survive a later abort, as in Enter.
  std::fflush(out);
}

void Note(const std::string& text) {
  FILE* out = row_stream != nullptr ? row_stream : stdout;
  std::fprintf(out, "note|%s\n", text.c_str());
  std::fflush(out);
}

void Data(const std::string& kind, const std::string& text) {
  FILE* out = row_stream != nullptr ? row_stream : stdout;
  std::fprintf(out, "%s|%s\n", kind.c_str(), text.c_str());
  std::fflush(out);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf only measures and uses up its argument list, so it gets the copy and the
  // second pass gets the original.
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // The extra byte is the terminating null, which lands on the string's own terminator. A
  // formatting error or empty result gives an empty string.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

std::string Duration(double seconds) {
  if (seconds >= 10) return Format("%.1f s", seconds);
  if (seconds >= 1) return Format("%.2f s", seconds);
  if (seconds >= 0.01) return Format("%.1f ms", seconds * 1e3);
  return Format("%.2f ms", seconds * 1e3);
}

// Shows about three significant digits: 1.07 gives "1.07x", 12.34 gives "12.3x" and 150.4 gives
// "150x".
std::string Ratio(double ratio) {
  if (ratio >= 100) return Format("%.0fx", ratio);
  if (ratio >= 10) return Format("%.1fx", ratio);
  return Format("%.2fx", ratio);
}

std::string Count(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three. For 7500 that is at
    // i = 1, with three left, giving "7,500". The sign is added at the end so that it does not
    // count as a digit.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return n < 0 ? "-" + text : text;
}

}  // namespace bench
