/*
 * Decides whether a child process has stopped making progress by sampling CPU times from /proc. A
 * caller waits for the time MillisecondsToNextLook gives, then calls Hung, which reads the child's
 * stat line through ReadStat and ParseStat. Record compares the figures with those kept in seen_,
 * and the walk over the whole of /proc is made only if the child itself shows no growth. Growth
 * moves last_growth_ forward, and the verdict is the distance from it to now.
 */
#include "tarvexd/cpu_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "tarvexd/unique_fd.h"

namespace tarvexd {

namespace {

// The whole of a (small) file, std::nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text(512, '\0');
  size_t used = 0;
  for (;;) {
    // Doubling a full buffer keeps the requested length above zero, so a read of 0 can only mean
    // the end of the file.
    if (used == text.size()) text.resize(2 * text.size());
    ssize_t n = read(fd.get(), &text[used], text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return text;
}

std::optional<StatFields> ReadStat(pid_t pid) {
  std::optional<std::string> text =
      ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return ParseStat(*text);
}

bool ParseNumber(std::string_view word, unsigned long long* value) {
  if (word.empty()) return false;
  unsigned long long n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long long>(c - '0');
  }
  *value = n;
  return true;
}

struct timespec Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

long long MillisecondsBetween(const struct timespec& from,
                              const struct timespec& to) {
  return (to.tv_sec - from.tv_sec) * 1000LL +
         (to.tv_nsec - from.tv_nsec) / 1000000LL;
}

struct timespec Later(struct timespec at, long long ms) {
  at.tv_sec += static_cast<time_t>(ms / 1000);
  at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // One carry is enough, as both parts are below a second: 5 s 700000000 ns plus 400 ms gives 6 s
  // 100000000 ns.
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

struct ProcessEntry {
  pid_t pid;
  StatFields fields;
};

// Every process of /proc with its stat fields (those that end meanwhile are
// left out).
std::vector<ProcessEntry> AllProcesses() {
  std::vector<ProcessEntry> all;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (proc == nullptr) return all;
  while (struct dirent* entry = readdir(proc.get())) {
    unsigned long long pid = 0;
    if (!ParseNumber(entry->d_name, &pid) || pid == 0) continue;
    std::optional<StatFields> fields = ReadStat(static_cast<pid_t>(pid));
    if (fields) all.push_back({static_cast<pid_t>(pid), *fields});
  }
  return all;
}

// The entries of `all` that descend from `root` (root itself left out).
std::vector<ProcessEntry> DescendantsIn(const std::vector<ProcessEntry>& all,
                                        pid_t root) {
  std::vector<ProcessEntry> found;
  // Walks down one generation per round, so parents come before their children in the result. An
  // entry has a single parent, and with root skipped no loop of parents can be entered.
  std::vector<pid_t> parents = {root};
  while (!parents.empty()) {
    std::vector<pid_t> next;
    for (const ProcessEntry& e : all) {
      if (std::find(parents.begin(), parents.end(), e.fields.ppid) ==
              parents.end() ||
          e.pid == root) {
        continue;
      }
      found.push_back(e);
      next.push_back(e.pid);
    }
    parents.swap(next);
  }
  return found;
}

}  // namespace

std::optional<StatFields> ParseStat(std::string_view line) {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields from 3 on, blank-separated: field n is word n - 3.
  std::vector<std::string_view> words;
  size_t i = close + 1;
  // Stops at 20 words because the last field needed, 22, is word 19. Fields that may be negative
  // or a letter are split off but not parsed.
  while (i < line.size() && words.size() < 20) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) ++i;
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\n') ++end;
    if (end > i) words.push_back(line.substr(i, end - i));
    i = end;
  }
  if (words.size() < 20) return std::nullopt;
  unsigned long long ppid = 0, user = 0, system = 0, start = 0;
  if (!ParseNumber(words[4 - 3], &ppid) || !ParseNumber(words[14 - 3], &user) ||
      !ParseNumber(words[15 - 3], &system) ||
      !ParseNumber(words[22 - 3], &start)) {
    return std::nullopt;
  }
  StatFields fields;
  fields.ppid = static_cast<pid_t>(ppid);
  fields.cpu = user + system;
  fields.start = start;
  return fields;
}

// The initialisers rely on the members' declaration order: interval_ms_ is computed from
// limit_ms_, and next_look_ from both last_growth_ and interval_ms_. A limit of 5 s gives looks
// 500 ms apart; 30 s would give 3000 and is held to 1000.
CpuWatch::CpuWatch(pid_t root, int limit_seconds)
    : root_(root),
      limit_ms_(limit_seconds * 1000LL),
      interval_ms_(std::clamp(limit_ms_ / 10, 100LL, 1000LL)),
      last_growth_(Now()),
      next_look_(Later(last_growth_, interval_ms_)) {}

int CpuWatch::MillisecondsToNextLook() const {
  long long left = MillisecondsBetween(Now(), next_look_);
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool CpuWatch::Record(pid_t pid, const StatFields& fields) {
  for (Seen& s : seen_) {
    // A reused pid has another start time, so it gets an entry of its own instead of being
    // measured against the old process's total.
    if (s.pid != pid || s.start != fields.start) continue;
    if (fields.cpu <= s.cpu) return false;
    s.cpu = fields.cpu;
    return true;
  }
  seen_.push_back({pid, fields.start, fields.cpu});
  return fields.cpu > 0;
}

bool CpuWatch::DescendantsGrew() {
  bool grew = false;
  for (const ProcessEntry& e : DescendantsIn(AllProcesses(), root_)) {
    // No early exit on the first growth: every descendant's stored time must be brought up to
    // date, or old growth would be taken for new at the next look.
    if (Record(e.pid, e.fields)) grew = true;
  }
  return grew;
}

bool CpuWatch::Hung() {
  struct timespec now = Now();
  if (MillisecondsBetween(now, next_look_) > 0) return false;
  // Counted from now, not from the missed due time, so a late caller does not cause a burst of
  // looks.
  next_look_ = Later(now, interval_ms_);
  std::optional<StatFields> own = ReadStat(root_);
  bool grew = own && Record(root_, *own);
  // The descendants' time counts only while the child's own does not grow.
  if (!grew) grew = DescendantsGrew();
  if (grew) {
    last_growth_ = now;
    return false;
  }
  return MillisecondsBetween(last_growth_, now) >= limit_ms_;
}

std::vector<pid_t> CpuWatch::Descendants() const {
  std::vector<pid_t> pids;
  for (const ProcessEntry& e : DescendantsIn(AllProcesses(), root_)) {
    pids.push_back(e.pid);
  }
  return pids;
}

}  // namespace tarvexd
