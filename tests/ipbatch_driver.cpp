// Feeds the lines of standard input to ipbatch; a line "commit" commits.
// Exits with the last commit's result (0 when there was none).
//
// "checked best" / "checked all" commits with ipbatch_commit_checked in
// IPBATCH_BEST_EFFORT / IPBATCH_ALL_OR_NOTHING and writes each line's outcome
// to standard output as "OUTCOME LINE" or "OUTCOME LINE: MESSAGE" (OUTCOME
// one of applied, refused, absent, not-applied); its result is 1 when it
// returned more than 0. "list TABLE" writes "rule: LINE" for every rule
// ipbatch_list_rules gives; its result is 1 when that returned -1.
//
// With --threads, every input line starts with a thread number and a blank
// ("1 iptables -A ...", "2 commit"). Each thread queues its own lines; all
// threads meet at a barrier before their first commit, so that their
// commits run at the same time; "checked best" / "checked all" commit there
// as well. Exits 1 when any commit returned 1.
#include <barrier>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ipbatch.h"

namespace {

// Appends "OUTCOME LINE[: MESSAGE]\n" to the std::string at `context`.
void AddOutcome(void* context, int outcome, const char* line,
                const char* message) {
  static const char* const kNames[] = {"applied", "refused", "absent",
                                       "not-applied"};
  std::string& text = *static_cast<std::string*>(context);
  text += outcome >= 0 && outcome < 4 ? kNames[outcome] : "?";
  text += std::string(" ") + line;
  if (*message != '\0') text += std::string(": ") + message;
  text += "\n";
}

std::mutex output_mutex;

// Commits the calling thread's queue with ipbatch_commit_checked (`how` is
// "checked all" or "checked best"), writes the outcomes to standard output
// and returns 1 when a line was refused.
int CommitChecked(const std::string& how) {
  int mode =
      how == "checked all" ? IPBATCH_ALL_OR_NOTHING : IPBATCH_BEST_EFFORT;
  std::string text;
  int refused = ipbatch_commit_checked(mode, AddOutcome, &text);
  std::lock_guard<std::mutex> lock(output_mutex);
  std::cout << text << std::flush;
  return refused > 0 ? 1 : 0;
}

bool IsChecked(const std::string& text) {
  return text == "checked best" || text == "checked all";
}

int RunThreads() {
  std::map<int, std::vector<std::string>> scripts;
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    scripts[std::stoi(line.substr(0, blank))].push_back(line.substr(blank + 1));
  }
  std::barrier meet(static_cast<std::ptrdiff_t>(scripts.size()));
  std::vector<int> results(scripts.size(), 0);
  std::vector<std::thread> threads;
  size_t slot = 0;
  for (auto& [number, script] : scripts) {
    threads.emplace_back([&meet, &results, slot, &script] {
      bool met = false;
      for (const std::string& text : script) {
        if (text != "commit" && !IsChecked(text)) {
          ipbatch(text);
          continue;
        }
        if (!met) meet.arrive_and_wait();
        met = true;
        results[slot] |=
            IsChecked(text) ? CommitChecked(text) : ipbatch("commit");
      }
      if (!met) meet.arrive_and_wait();
    });
    ++slot;
  }
  int result = 0;
  for (size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    result |= results[i];
  }
  return result;
}

void PrintRule(void*, const char* line) {
  std::cout << "rule: " << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc > 1 && std::strcmp(argv[1], "--threads") == 0) return RunThreads();
  int result = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "commit") {
      result = ipbatch("commit");
    } else if (IsChecked(line)) {
      result = CommitChecked(line);
    } else if (line.rfind("list ", 0) == 0) {
      result = ipbatch_list_rules(line.substr(5).c_str(), PrintRule, nullptr);
      result = result < 0 ? 1 : 0;
      std::cout.flush();
    } else {
      ipbatch(line);
    }
  }
  return result;
}
