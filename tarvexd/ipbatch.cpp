// The batch executor: per-thread queues, committed one at a time.
#include "host/ipbatch.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {
thread_local std::vector<std::string> queue;
}  // namespace

int ipbatch(const std::string& line) {
  if (line == "commit") return ipbatch(line.c_str());
  queue.push_back(line);
  return 0;
}

extern "C" int ipbatch(const char* word) {
  std::string text = word != nullptr ? word : "";
  if (text != "commit") {
    queue.push_back(text);
    return 0;
  }
  // Placeholder until the applier lands: nothing is applied.
  for (const std::string& line : queue) {
    std::fprintf(stderr, "ipbatch: not applied (executor not built yet): %s\n",
                 line.c_str());
  }
  bool failed = !queue.empty();
  queue.clear();
  return failed ? 1 : 0;
}
