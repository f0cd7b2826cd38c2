// The interposed calls of plugin_bench. A call inside another one (the
// client library calling itself, the executor starting iptables-restore)
// counts once, towards the outer one.
#include "bench/interpose.h"

#include <dlfcn.h>
#include <mysql.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_util.h"
#include "host/ipbatch.h"

namespace bench {
namespace {

bool counting = false;
Ledger ledger;
// Depth of the interposed calls in progress, per kind.
int database_depth = 0;
int executor_depth = 0;

// The next definition of `name` after this executable: the real one.
template <typename Function>
Function Real(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr, "plugin_bench: %s not found behind the interposer\n",
                 name);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

// Times the outermost call of one kind into *seconds while counting.
class Span {
 public:
  Span(int* depth, double* seconds)
      : depth_(depth),
        seconds_(seconds),
        outer_((*depth)++ == 0),
        timed_(outer_ && counting) {
    if (timed_) start_ = Now();
  }
  ~Span() {
    --*depth_;
    if (timed_) *seconds_ += Now() - start_;
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  bool outer() const { return outer_; }

 private:
  int* depth_;
  double* seconds_;
  bool outer_;
  bool timed_;
  double start_ = 0;
};

class DatabaseSpan : public Span {
 public:
  DatabaseSpan() : Span(&database_depth, &ledger.database_seconds) {}
};

// A program start (`start`) or a wait for one. Inside the executor it only
// counts the start; elsewhere it is a program run of the plug-in and timed.
// `program` is the started program's name or path (nullptr for a wait).
class ProgramSpan {
 public:
  explicit ProgramSpan(bool start, const char* program = nullptr)
      : timed_(counting && executor_depth == 0) {
    if (!counting) return;
    const char* slash = program != nullptr ? std::strrchr(program, '/') : nullptr;
    const char* name = slash != nullptr ? slash + 1 : program;
    if (!timed_) {
      if (start) ++ledger.executor_programs;
      if (start && name != nullptr) {
        if (std::strncmp(name, "iptables-restore", 16) == 0) {
          ++ledger.restore_runs;
        } else if (std::strncmp(name, "iptables-save", 13) == 0) {
          ++ledger.save_runs;
        }
      }
      return;
    }
    if (start) {
      ++ledger.programs;
      if (name != nullptr && std::strcmp(name, "iptables") == 0) {
        ++ledger.iptables_programs;
      }
    }
    start_ = Now();
  }
  ~ProgramSpan() {
    if (timed_) ledger.program_seconds += Now() - start_;
  }
  ProgramSpan(const ProgramSpan&) = delete;
  ProgramSpan& operator=(const ProgramSpan&) = delete;

 private:
  bool timed_;
  double start_ = 0;
};

}  // namespace

void StartLedger() {
  ledger = Ledger();
  counting = true;
}

Ledger StopLedger() {
  counting = false;
  return ledger;
}

}  // namespace bench

using bench::counting;
using bench::DatabaseSpan;
using bench::ledger;
using bench::Real;

extern "C" {

MYSQL* STDCALL mysql_real_connect(MYSQL* mysql, const char* host,
                                  const char* user, const char* passwd,
                                  const char* db, unsigned int port,
                                  const char* unix_socket,
                                  unsigned long clientflag) {
  using Fn = MYSQL* (*)(MYSQL*, const char*, const char*, const char*,
                        const char*, unsigned int, const char*, unsigned long);
  static Fn real = Real<Fn>("mysql_real_connect");
  DatabaseSpan span;
  if (span.outer() && counting) ++ledger.connections;
  return real(mysql, host, user, passwd, db, port, unix_socket, clientflag);
}

int STDCALL mysql_select_db(MYSQL* mysql, const char* db) {
  using Fn = int (*)(MYSQL*, const char*);
  static Fn real = Real<Fn>("mysql_select_db");
  DatabaseSpan span;
  return real(mysql, db);
}

int STDCALL mysql_query(MYSQL* mysql, const char* q) {
  using Fn = int (*)(MYSQL*, const char*);
  static Fn real = Real<Fn>("mysql_query");
  DatabaseSpan span;
  if (span.outer() && counting) ++ledger.statements;
  return real(mysql, q);
}

int STDCALL mysql_real_query(MYSQL* mysql, const char* q,
                             unsigned long length) {
  using Fn = int (*)(MYSQL*, const char*, unsigned long);
  static Fn real = Real<Fn>("mysql_real_query");
  DatabaseSpan span;
  if (span.outer() && counting) ++ledger.statements;
  return real(mysql, q, length);
}

MYSQL_RES* STDCALL mysql_store_result(MYSQL* mysql) {
  using Fn = MYSQL_RES* (*)(MYSQL*);
  static Fn real = Real<Fn>("mysql_store_result");
  DatabaseSpan span;
  return real(mysql);
}

void STDCALL mysql_close(MYSQL* sock) {
  using Fn = void (*)(MYSQL*);
  static Fn real = Real<Fn>("mysql_close");
  DatabaseSpan span;
  real(sock);
}

int ipbatch(const char* word) {
  using Fn = int (*)(const char*);
  static Fn real = Real<Fn>("ipbatch");
  bench::Span span(&bench::executor_depth, &ledger.executor_seconds);
  if (span.outer() && counting) {
    if (word != nullptr && std::strcmp(word, "commit") == 0) {
      ++ledger.commits;
    } else {
      ++ledger.queued_lines;
    }
  }
  return real(word);
}

// A program started by the executor belongs to the executor's time; one
// started by the plug-in is a program run, timed from its start to the end
// of the wait for it.
int posix_spawn(pid_t* pid, const char* path,
                const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[],
                char* const envp[]) {
  using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  static Fn real = Real<Fn>("posix_spawn");
  bench::ProgramSpan span(true, path);
  return real(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file,
                 const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[],
                 char* const envp[]) {
  using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                     const posix_spawnattr_t*, char* const[], char* const[]);
  static Fn real = Real<Fn>("posix_spawnp");
  bench::ProgramSpan span(true, file);
  return real(pid, file, actions, attr, argv, envp);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  using Fn = pid_t (*)(pid_t, int*, int);
  static Fn real = Real<Fn>("waitpid");
  bench::ProgramSpan span(false);
  return real(pid, status, options);
}

#ifdef BENCH_COMMIT_CHECKED
// The executor's checked commit: one commit, timed as the executor's.
int ipbatch_commit_checked(int mode,
                           void (*fn)(void*, int, const char*, const char*),
                           void* context) {
  using Fn = int (*)(int, void (*)(void*, int, const char*, const char*),
                     void*);
  static Fn real = Real<Fn>("ipbatch_commit_checked");
  bench::Span span(&bench::executor_depth, &ledger.executor_seconds);
  if (span.outer() && counting) ++ledger.commits;
  return real(mode, fn, context);
}
#endif

#ifdef BENCH_LIST_RULES
// The executor's rule listing, timed as the executor's.
int ipbatch_list_rules(const char* table,
                       void (*fn)(void* context, const char* line),
                       void* context) {
  using Fn = int (*)(const char*, void (*)(void*, const char*), void*);
  static Fn real = Real<Fn>("ipbatch_list_rules");
  bench::Span span(&bench::executor_depth, &ledger.executor_seconds);
  return real(table, fn, context);
}
#endif

}  // extern "C"

// The std::string form, found by its mangled name.
int ipbatch(const std::string& line) {
  using Fn = int (*)(const std::string&);
  static Fn real = Real<Fn>(
      "_Z7ipbatchRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
  bench::Span span(&bench::executor_depth, &ledger.executor_seconds);
  if (span.outer() && counting) {
    if (line == "commit") {
      ++ledger.commits;
    } else {
      ++ledger.queued_lines;
    }
  }
  return real(line);
}
