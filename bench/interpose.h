// Where the time of a command goes. plugin_bench exports its own
// mysql_real_connect, mysql_select_db, mysql_query, mysql_real_query,
// mysql_store_result, mysql_close, both ipbatch forms, posix_spawn,
// posix_spawnp and waitpid (it is linked with -rdynamic), so that the
// dlopen'ed plug-in and the executor call them; each one times the call and
// forwards it to the real function found with dlsym(RTLD_NEXT).
#ifndef TARVEX_BENCH_INTERPOSE_H_
#define TARVEX_BENCH_INTERPOSE_H_

namespace bench {

// Sums over the calls made while counting was on.
struct Ledger {
  double database_seconds = 0;  // connect, select, query, store, close
  long statements = 0;          // mysql_query / mysql_real_query
  long connections = 0;         // mysql_real_connect
  double executor_seconds = 0;  // inside ipbatch (both forms)
  long queued_lines = 0;        // ipbatch calls other than "commit"
  long commits = 0;
  long executor_programs = 0;  // programs the executor started
  long restore_runs = 0;        // of those, iptables-restore runs
  long save_runs = 0;           // and iptables-save runs (rule listings)
  double program_seconds = 0;  // the plug-in's own program runs
  long programs = 0;
  long iptables_programs = 0;  // of those, iptables runs (one rule each)
};

// Starts counting from zero.
void StartLedger();
// Stops counting and returns the sums since StartLedger().
Ledger StopLedger();

}  // namespace bench

#endif  // TARVEX_BENCH_INTERPOSE_H_
