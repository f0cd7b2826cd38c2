// Telling a hung child from a working one: the CPU time that a child and
// its descendants have used, read from /proc, and whether it has grown
// within the time limit.
#ifndef TARVEX_TARVEXD_CPU_WATCH_H_
#define TARVEX_TARVEXD_CPU_WATCH_H_

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tarvexd {

// The fields of one /proc/PID/stat line that the watch uses.
struct StatFields {
  pid_t ppid = 0;                // field 4
  unsigned long long cpu = 0;    // fields 14 + 15: user + system time
  unsigned long long start = 0;  // field 22: when it started (tells a
                                 // reused pid apart)
};

// Reads `line`, the text of /proc/PID/stat. The fields are counted after the
// last ')' of the line (the name before it, field 2, may hold blanks and
// parentheses); times are in sysconf(_SC_CLK_TCK) ticks. std::nullopt when
// the line has no ')' or too few numeric fields after it.
std::optional<StatFields> ParseStat(std::string_view line);

// Watches child `root` (a process of its own group, started by this
// process, not yet reaped) under a time limit: the child is hung when the
// CPU time of it and its descendants has not grown for `limit_seconds`.
// Descendants are found by their parent pid in /proc/*/stat, so a wrapper
// script that waits on its real child counts that child's time. The time of
// every process seen is kept after it ends, so the sum never shrinks when a
// descendant is reaped. Only the child's own stat is read while its own time
// grows; the descendants are looked for when it does not.
class CpuWatch {
 public:
  // REQUIRES: limit_seconds > 0.
  CpuWatch(pid_t root, int limit_seconds);
  CpuWatch(const CpuWatch&) = delete;
  CpuWatch& operator=(const CpuWatch&) = delete;

  // Milliseconds until the next look at the CPU time is due (0: now); the
  // looks are a tenth of the limit apart, from 100 ms to 1 s.
  int MillisecondsToNextLook() const;

  // When a look is due, takes it. True when the CPU time has not grown for
  // the limit: the child is hung.
  bool Hung();

  // The live descendants of the child (not the child), found now; for
  // ending a hung child's whole tree. Empty when /proc cannot be read.
  std::vector<pid_t> Descendants() const;

 private:
  struct Seen {
    pid_t pid;
    unsigned long long start;
    unsigned long long cpu;
  };
  // Records `pid`'s `fields`; true when its CPU time grew (or it is new and
  // has used some).
  bool Record(pid_t pid, const StatFields& fields);
  // Whether the descendants' CPU time grew since the last look.
  bool DescendantsGrew();

  pid_t root_;
  long long limit_ms_;
  long long interval_ms_;
  struct timespec last_growth_;
  struct timespec next_look_;
  std::vector<Seen> seen_;  // the child first, then descendants as found
};

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_CPU_WATCH_H_
