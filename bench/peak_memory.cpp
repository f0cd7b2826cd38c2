// Loaded into txhost with LD_PRELOAD by plugin_bench: when the process
// exits, writes "PEAK_KB\n" to the file named by TX_BENCH_PEAK_FILE: the
// peak resident memory of the process itself since it started txhost
// (VmHWM of /proc/self/status, KiB). Not getrusage's ru_maxrss: that starts
// from the high-water mark of the process that started txhost. At load it
// takes LD_PRELOAD and TX_BENCH_PEAK_FILE out of the environment, so that
// the programs txhost starts run without it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string* peak_file = nullptr;

void WritePeak() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return;
  long peak_kb = -1;
  std::string line;
  for (int c; (c = std::fgetc(status)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::atol(line.c_str() + 6);
    line.clear();
  }
  std::fclose(status);
  if (peak_kb < 0) return;
  FILE* out = std::fopen(peak_file->c_str(), "w");
  if (out == nullptr) return;
  std::fprintf(out, "%ld\n", peak_kb);
  std::fclose(out);
}

__attribute__((constructor)) void Start() {
  const char* path = std::getenv("TX_BENCH_PEAK_FILE");
  if (path == nullptr) return;
  peak_file = new std::string(path);
  unsetenv("TX_BENCH_PEAK_FILE");
  unsetenv("LD_PRELOAD");
  std::atexit(WritePeak);
}

}  // namespace
