// The batch executor: per-thread queues, commits serialised in the process.
#include "host/ipbatch.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/configvar.h"
#include "host/dry_run.h"
#include "host/tarvex_root.h"
#include "host/write_all.h"
#include "tarvexd/apply.h"
#include "tarvexd/process.h"
#include "tarvexd/report.h"
#include "tarvexd/unique_fd.h"

namespace {

// Lines queued on this thread since its last commit.
thread_local std::vector<std::string> queued_lines;

// Only one commit at a time touches netfilter, the record and stdout.
std::mutex commit_mutex;

const char kSettingsFile[] = "/var/tarvex/ipbatch/settings";
const int kDefaultTimeout = 10;
// Has four digits, which the length check in IptablesTimeout relies on; a larger limit needs that
// check widened too.
const int kMaxTimeout = 3600;

// IPTABLES_TIMEOUT of the executor's settings file, read at every commit:
// the time limit of each iptables program, in seconds: a program whose CPU
// time (its own and its descendants') has not grown for that long is hung
// and ended; a working one runs to its end. A value that is not
// a whole number from 1 to kMaxTimeout is reported and the default used.
int IptablesTimeout() {
  // An absent key and an empty value both read as "", so both take the default without a note.
  std::string value = ConfigVAR(kSettingsFile, "=")["IPTABLES_TIMEOUT"];
  if (value.empty()) return kDefaultTimeout;
  // The length is checked before atoi runs, so that a long row of digits cannot overflow int.
  // "0600" passes and gives 600; "-5", "10s" and "99999" make seconds 0 and so fail the range
  // check below.
  bool digits = value.size() <= 4 &&
                value.find_first_not_of("0123456789") == std::string::npos;
  int seconds = digits ? std::atoi(value.c_str()) : 0;
  if (seconds < 1 || seconds > kMaxTimeout) {
    tarvexd::ReportNote("IPTABLES_TIMEOUT=" + value + " in " +
                        TarvexPath(kSettingsFile) +
                        " is not a whole number of seconds from 1 to " +
                        std::to_string(kMaxTimeout) + "; using " +
                        std::to_string(kDefaultTimeout));
    return kDefaultTimeout;
  }
  return seconds;
}

// Sets *path in both cases; it is nullptr when the result is false, so callers use it only after
// true.
bool Recording(const char** path) {
  *path = TarvexRecordPath();
  return *path != nullptr;
}

// Appends the commit's lines and "commit" to the record file `path`.
void Record(const char* path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  text += "commit\n";
  tarvexd::UniqueFd fd(
      open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  const char* problem = nullptr;
  if (!fd.valid()) {
    problem = "cannot open";
  } else if (!TarvexWriteAll(fd.get(), text.data(), text.size())) {
    problem = "cannot write";
  }
  if (problem != nullptr) {
    std::fprintf(stderr,
                 "ipbatch: %s record file %s (%s); check "
                 "TARVEX_IPBATCH_RECORD\n",
                 problem, path, std::strerror(errno));
  }
}

// Each line as "dry-run: LINE", followed by "dry-run:   applied as: ..."
// when the executor would rewrite it, then "dry-run: commit".
void PrintDryRun(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "dry-run: " + tarvexd::EscapeControls(line) + "\n";
    // An empty string means that the line is applied as it was queued, so it gets no second output
    // line.
    std::string applied = tarvexd::AppliedAsIfRewritten(line);
    if (!applied.empty()) {
      text +=
          "dry-run:   applied as: " + tarvexd::EscapeControls(applied) + "\n";
    }
  }
  text += "dry-run: commit\n";
  TarvexDryRunWrite(text);
}

// Commits the calling thread's queue in `mode`; the outcomes of its lines go
// to *lines and *outcomes, index for index.
void Commit(tarvexd::Mode mode, std::vector<std::string>* lines,
            std::vector<tarvexd::LineOutcome>* outcomes) {
  // Taken before the lock, which is fine because the queue belongs to this thread alone. The swap
  // leaves the queue empty whatever becomes of the lines, so refused lines are not tried again by
  // the next commit; clear() drops what the caller's vector held before.
  lines->swap(queued_lines);
  queued_lines.clear();
  // Held until the function returns, so that the record, the dry-run output and the applying of
  // one commit do not mix with those of another thread.
  std::lock_guard<std::mutex> lock(commit_mutex);
  const char* record = nullptr;
  // Recording and dry run can both be on. Either one is enough to have the lines checked instead
  // of applied, and the settings file is then not read for the timeout.
  bool recording = Recording(&record);
  bool dry_run = TarvexDryRun();
  if (recording) Record(record, *lines);
  if (dry_run) PrintDryRun(*lines);
  *outcomes = recording || dry_run
                  ? tarvexd::CheckLines(*lines, mode)
                  : tarvexd::ApplyLines(*lines, mode, IptablesTimeout());
}

// Best-effort commit reduced to one number: 1 when at least one line was refused, otherwise 0.
// Outcomes other than kRefused do not count as a failure.
int Commit() {
  std::vector<std::string> lines;
  std::vector<tarvexd::LineOutcome> outcomes;
  Commit(tarvexd::Mode::kBestEffort, &lines, &outcomes);
  for (const tarvexd::LineOutcome& o : outcomes) {
    if (o.outcome == tarvexd::Outcome::kRefused) return 1;
  }
  return 0;
}

}  // namespace

// Only the exact text "commit" commits; anything else, even "commit " with a blank, is queued. The
// result is 0 in both cases, whereas the C overload below passes on the result of Commit().
int ipbatch(const std::string& line) {
  if (line == "commit") {
    Commit();
  } else {
    queued_lines.push_back(line);
  }
  return 0;
}

// A null word is queued as an empty line, because a std::string must not be built from a null
// pointer.
extern "C" int ipbatch(const char* word) {
  if (word != nullptr && std::strcmp(word, "commit") == 0) return Commit();
  queued_lines.emplace_back(word != nullptr ? word : "");
  return 0;
}

// Any mode other than IPBATCH_ALL_OR_NOTHING means best effort. The result is the number of
// refused lines, counted also when fn is null. fn runs in queue order after Commit() has released
// commit_mutex, so it may queue or commit itself; the strings it gets belong to this function's
// vectors and must be copied to outlive the call.
extern "C" int ipbatch_commit_checked(int mode, ipbatch_outcome_fn fn,
                                      void* context) {
  std::vector<std::string> lines;
  std::vector<tarvexd::LineOutcome> outcomes;
  Commit(mode == IPBATCH_ALL_OR_NOTHING ? tarvexd::Mode::kAllOrNothing
                                        : tarvexd::Mode::kBestEffort,
         &lines, &outcomes);
  int refused = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (outcomes[i].outcome == tarvexd::Outcome::kRefused) ++refused;
    if (fn != nullptr) {
      fn(context, static_cast<int>(outcomes[i].outcome), lines[i].c_str(),
         outcomes[i].message.c_str());
    }
  }
  return refused;
}

extern "C" int ipbatch_list_rules(const char* table,
                                  void (*fn)(void* context, const char* line),
                                  void* context) {
  const char* record = nullptr;
  if (Recording(&record) || TarvexDryRun()) return 0;
  std::string name = table != nullptr ? table : "";
  bool plain = !name.empty() && name.size() <= 31 &&
               name.find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyz"
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                   "0123456789_-") == std::string::npos &&
               name[0] != '-';
  if (!plain) {
    tarvexd::ReportNote("cannot list the rules of table \"" + name +
                        "\": not a table name");
    return -1;
  }
  tarvexd::ProgramResult save;
  const int timeout = IptablesTimeout();
  {
    std::lock_guard<std::mutex> lock(commit_mutex);
    save = tarvexd::RunProgram({"iptables-save", "-t", name}, {}, timeout);
  }
  std::string problem;
  if (!save.started) {
    problem = std::string("cannot run iptables-save: ") +
              std::strerror(save.start_error) +
              " (install iptables or fix PATH)";
  } else if (save.timed_out) {
    problem = "iptables-save hung (no CPU time used for " +
              std::to_string(timeout) +
              " s) and was ended (IPTABLES_TIMEOUT in " +
              TarvexPath(kSettingsFile) + ")";
  } else if (save.status != 0) {
    std::string err = save.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    problem = "iptables-save exited with status " +
              std::to_string(save.status) + (err.empty() ? "" : ": " + err);
  }
  if (!problem.empty()) {
    tarvexd::ReportNote("cannot list the rules of table " + name + ": " +
                        problem);
    return -1;
  }
  if (fn == nullptr) return 0;
  size_t start = 0;
  while (start < save.out.size()) {
    size_t end = save.out.find('\n', start);
    if (end == std::string::npos) end = save.out.size();
    if (save.out.compare(start, 3, "-A ") == 0) {
      fn(context, save.out.substr(start, end - start).c_str());
    }
    start = end + 1;
  }
  return 0;
}
