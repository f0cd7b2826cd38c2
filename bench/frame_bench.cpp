// What the command frame adds to a command beside the executor's commit:
// the state folder, the lock of the address, and the journal read and
// written (a load with nothing to commit). Run by scripts/bench.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands/command_frame.h"
#include "state/journal.h"
#include "state/locks.h"

namespace {

void BM_LockAndJournal(benchmark::State& state) {
  char pattern[] = "/tmp/tx_frame_bench.XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  setenv("TARVEX_ROOT", dir, 1);
  unsetenv("TARVEX_DRY_RUN");
  unsetenv("TARVEX_IPBATCH_RECORD");
  FrameSubject subject;
  subject.lock_name = txstate::AddressLockName("192.168.1.10");
  subject.journal_name = txstate::UserJournalName("user1", "192.168.1.10");
  subject.user = "user1";
  subject.address = "192.168.1.10";
  for (auto _ : state) {
    CommandFrame frame(BatchKind::kLoad);
    frame.Open(subject);
    frame.Finish();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LockAndJournal)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
