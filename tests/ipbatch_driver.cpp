// Feeds the lines of standard input to ipbatch; a line "commit" commits.
// Exits with the last commit's result (0 when there was none).
//
// With --threads, every input line starts with a thread number and a blank
// ("1 iptables -A ...", "2 commit"). Each thread queues its own lines; all
// threads meet at a barrier before their first commit, so that their
// commits run at the same time. Exits 1 when any commit returned 1.
#include <barrier>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/ipbatch.h"

namespace {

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
        if (text != "commit") {
          ipbatch(text);
          continue;
        }
        if (!met) meet.arrive_and_wait();
        met = true;
        results[slot] |= ipbatch("commit");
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

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc > 1 && std::strcmp(argv[1], "--threads") == 0) return RunThreads();
  int result = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "commit") {
      result = ipbatch("commit");
    } else {
      ipbatch(line);
    }
  }
  return result;
}
