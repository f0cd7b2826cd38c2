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

#include "tarvexd/apply.h"
#include "tarvexd/unique_fd.h"

namespace {

// Lines queued on this thread since its last commit.
thread_local std::vector<std::string> queued_lines;

// Only one commit at a time touches netfilter, the record and stdout.
std::mutex commit_mutex;

bool DryRun() {
  const char* value = std::getenv("TARVEX_DRY_RUN");
  return value != nullptr && std::strcmp(value, "1") == 0;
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
  } else {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        problem = "cannot write";
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  if (problem != nullptr) {
    std::fprintf(stderr,
                 "ipbatch: %s record file %s (%s); check "
                 "TARVEX_IPBATCH_RECORD\n",
                 problem, path, std::strerror(errno));
  }
}

void PrintDryRun(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "dry-run: " + line + "\n";
  text += "dry-run: commit\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

int Commit() {
  std::vector<std::string> lines;
  lines.swap(queued_lines);
  std::lock_guard<std::mutex> lock(commit_mutex);
  const char* record = std::getenv("TARVEX_IPBATCH_RECORD");
  bool recording = record != nullptr && *record != '\0';
  bool dry_run = DryRun();
  if (recording) Record(record, lines);
  if (dry_run) PrintDryRun(lines);
  size_t failed = recording || dry_run ? tarvexd::ReportUnparsable(lines)
                                       : tarvexd::ApplyLines(lines);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int ipbatch(const std::string& line) {
  if (line == "commit") {
    Commit();
  } else {
    queued_lines.push_back(line);
  }
  return 0;
}

extern "C" int ipbatch(const char* word) {
  if (word != nullptr && std::strcmp(word, "commit") == 0) return Commit();
  queued_lines.emplace_back(word != nullptr ? word : "");
  return 0;
}
