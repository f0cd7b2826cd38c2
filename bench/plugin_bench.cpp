// The plug-in's commands as the host runs them: the plug-in is loaded with
// dlopen and its command functions called in this process, against a
// database of its own on the private server, inside fresh network
// namespaces of this process. The client library, the executor and program
// starts are interposed (interpose.h) to split the time of each call.
//
//   plugin_bench --chains gateway/chains.rules [--quick]
//                [--only login|storm|static]
//
// Needs TX_MYSQL_SOCKET (scripts/bench sets it). Prints result rows
// ("row|..."); the plug-in's traces go to FILE (default: a file in the
// gateway root, removed at the end).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/fixture.h"
#include "bench/interpose.h"
#include "plugin/commands.h"

namespace {

using bench::Duration;
using bench::Format;
using bench::Ledger;
using bench::Ratio;
using bench::Row;

std::string chains_path;

using bench::Fail;

std::unique_ptr<bench::Namespace> FreshNamespace() {
  return bench::FreshNamespace(chains_path);
}

// The plug-in, loaded as the host loads it.
struct Plugin {
  void* handle = nullptr;
  CommandFunction load_user = nullptr;
  CommandFunction load_static = nullptr;
  CommandFunction unload_static = nullptr;
};

Plugin LoadPlugin(const char* path) {
  Plugin plugin;
  plugin.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (plugin.handle == nullptr) Fail(std::string("dlopen: ") + dlerror());
  auto find = [&](const char* name) {
    void* symbol = dlsym(plugin.handle, name);
    if (symbol == nullptr) Fail(std::string("no symbol ") + name);
    return reinterpret_cast<CommandFunction>(symbol);
  };
  plugin.load_user = find("load_userrules");
  plugin.load_static = find("load_staticrules");
  plugin.unload_static = find("unload_staticrules");
  return plugin;
}

// What one timed command call cost.
struct Call {
  double seconds = 0;
  Ledger ledger;
  double rest() const {
    return seconds - ledger.database_seconds - ledger.executor_seconds -
           ledger.program_seconds;
  }
};

Call Run(CommandFunction command, std::vector<std::string> args,
         const char* expected_reply) {
  std::string reply;
  bench::StartLedger();
  double start = bench::Now();
  int result = command(args, reply);
  Call call;
  call.seconds = bench::Now() - start;
  call.ledger = bench::StopLedger();
  if (result != 0 || reply != expected_reply) {
    Fail(Format("a command returned %d with reply \"%s\"", result,
                reply.c_str()));
  }
  return call;
}

void Expect(const bench::Namespace& ns, const char* table, const char* chain,
            long expected) {
  long found = ns.CountRules(table, chain);
  if (found != expected) {
    Fail(Format("%s holds %ld rules, expected %ld", chain, found, expected));
  }
}

std::string Share(double part, double total) {
  return Format("%.1f%%", total > 0 ? 100 * part / total : 0);
}

// Sums of several calls.
struct Totals {
  double seconds = 0, database = 0, executor = 0, programs = 0;
  long statements = 0, connections = 0, lines = 0, commits = 0,
       program_runs = 0, executor_programs = 0, calls = 0;
  void Add(const Call& call) {
    seconds += call.seconds;
    database += call.ledger.database_seconds;
    executor += call.ledger.executor_seconds;
    programs += call.ledger.program_seconds;
    statements += call.ledger.statements;
    connections += call.ledger.connections;
    lines += call.ledger.queued_lines;
    commits += call.ledger.commits;
    program_runs += call.ledger.programs;
    executor_programs += call.ledger.executor_programs;
    ++calls;
  }
  double rest() const { return seconds - database - executor - programs; }
  double per(double value) const { return calls > 0 ? value / calls : 0; }
  long per(long value) const { return calls > 0 ? value / calls : 0; }
};

// The split of one login: each user logs in once into a fresh namespace.
void LoginBenchmark(const Plugin& plugin, int logins) {
  Totals totals;
  for (int user = 1; user <= logins; ++user) {
    auto ns = FreshNamespace();
    totals.Add(
        Run(plugin.load_user, bench::LoginArgs(user), "Load User Rules."));
    Expect(*ns, "filter", "useraccess", bench::kLoginLines);
    Expect(*ns, "filter", "proxyinput", 1);
  }
  const double total = totals.seconds;
  const double rest = totals.rest();
  Row("login", Format("loaduserrules, %ld lines", totals.per(totals.lines)),
      Duration(totals.per(total)) + " per login",
      Format("database %s (%s), executor %s (%s), programs %s (%s)",
             Duration(totals.per(totals.database)).c_str(),
             Share(totals.database, total).c_str(),
             Duration(totals.per(totals.executor)).c_str(),
             Share(totals.executor, total).c_str(),
             Duration(totals.per(totals.programs)).c_str(),
             Share(totals.programs, total).c_str()),
      "rest " + Duration(totals.per(rest)) + " = " + Share(rest, total),
      "rest < 10%", rest < 0.1 * total ? "met" : "missed");
  Row("login", "statements per login",
      Format("%ld statements, %ld connections", totals.per(totals.statements),
             totals.per(totals.connections)),
      Format("%ld lines in %ld commit(s), %ld restore run(s)",
             totals.per(totals.lines), totals.per(totals.commits),
             totals.per(totals.executor_programs)),
      Format("%ld programs run", totals.per(totals.program_runs)), "-", "-");
  bench::Note(
      Format("login: means over %d logins of different users, each "
             "into a fresh namespace; database = time inside the "
             "client library's connect/select/query/store/close, "
             "executor = inside ipbatch, programs = from each "
             "program's start to the end of the wait for it",
             logins));
}

// Baseline (a): one iptables-restore of a prepared input file.
double Restore(const std::string& input_path) {
  double start = bench::Now();
  if (bench::RunQuiet({"iptables-restore", "--noflush", "--wait"},
                      input_path) != 0) {
    Fail("baseline iptables-restore failed");
  }
  return bench::Now() - start;
}

// iptables-restore alone committing one line into useraccess, median of
// `reps` (each adds a rule of its own, 10.255.<tag>.<n>): what the kernel
// charges one commit at the chain's present size, whoever makes it.
double OneLineCommit(const bench::BenchRoot& root, int tag, int reps) {
  const std::string input = root.Path("/one-line.restore");
  std::vector<double> times;
  std::string why;
  for (int n = 1; n <= reps; ++n) {
    if (!bench::WriteText(
            input,
            Format("*filter\n-A useraccess -s 10.255.%d.%d -j DROP\nCOMMIT\n",
                   tag, n),
            &why)) {
      Fail(why);
    }
    times.push_back(Restore(input));
  }
  return bench::Median(times);
}

// The login storm: `users` logins one after another into one namespace.
void StormBenchmark(const Plugin& plugin, const bench::BenchRoot& root,
                    int users, int window) {
  {
    // The first logins of a run warm the server's caches; they are not
    // part of the storm.
    auto warm_up = FreshNamespace();
    for (int user = 1; user <= window; ++user) {
      Run(plugin.load_user, bench::LoginArgs(user), "Load User Rules.");
    }
  }
  auto ns = FreshNamespace();
  const int kProbes = 5;
  const double empty_commit = OneLineCommit(root, 1, kProbes);
  std::vector<Call> calls;
  calls.reserve(static_cast<size_t>(users));
  for (int user = 1; user <= users; ++user) {
    calls.push_back(
        Run(plugin.load_user, bench::LoginArgs(user), "Load User Rules."));
    if (calls.back().ledger.queued_lines != bench::kLoginLines) {
      Fail(
          Format("login %d of the storm queued %ld lines, expected %ld (its "
                 "traces say why)",
                 user, calls.back().ledger.queued_lines, bench::kLoginLines));
    }
  }
  const double full_commit = OneLineCommit(root, 2, kProbes);
  Expect(*ns, "filter", "useraccess", bench::kLoginLines * users + 2 * kProbes);
  Expect(*ns, "filter", "proxyinput", users);
  Totals early, late;
  for (int i = 0; i < window; ++i) {
    early.Add(calls[static_cast<size_t>(i)]);
    late.Add(calls[static_cast<size_t>(users - window + i)]);
  }
  double ratio = late.seconds / early.seconds;
  Row("login storm",
      Format("%d logins into one namespace, last %d vs first %d", users, window,
             window),
      Duration(late.per(late.seconds)) + " per late login",
      Duration(early.per(early.seconds)) + " per early login", Ratio(ratio),
      "< 1.3", ratio < 1.3 ? "met" : "missed");
  Row("login storm", "late vs early, by part",
      Format("database %s, executor %s, programs %s, rest %s",
             Ratio(late.database / early.database).c_str(),
             Ratio(late.executor / early.executor).c_str(),
             Ratio(late.programs / early.programs).c_str(),
             Ratio(late.rest() / early.rest()).c_str()),
      Format("late: database %s, executor %s, programs %s, rest %s",
             Duration(late.per(late.database)).c_str(),
             Duration(late.per(late.executor)).c_str(),
             Duration(late.per(late.programs)).c_str(),
             Duration(late.per(late.rest())).c_str()),
      "-", "-", "-");
  Row("login storm", "one line committed by iptables-restore alone",
      Duration(full_commit) +
          Format(" with %s rules in useraccess",
                 bench::Count(bench::kLoginLines * users).c_str()),
      Duration(empty_commit) + " with the chain empty",
      Ratio(full_commit / empty_commit), "-", "-");
}

// Reads the lines that `command` queues, in record mode (nothing applied).
std::vector<std::string> RecordedLines(CommandFunction command,
                                       const char* reply,
                                       const bench::BenchRoot& root) {
  const std::string record = root.Path("/record");
  unlink(record.c_str());
  setenv("TARVEX_IPBATCH_RECORD", record.c_str(), 1);
  Run(command, {}, reply);
  unsetenv("TARVEX_IPBATCH_RECORD");
  FILE* file = std::fopen(record.c_str(), "re");
  if (file == nullptr) Fail("no record of the static commands");
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  std::fclose(file);
  std::vector<std::string> lines;
  for (std::string& line : bench::SplitLines(text)) {
    if (line != "commit") lines.push_back(std::move(line));
  }
  return lines;
}

// Baseline (b) applied in full; returns its time.
double PerLine(const std::vector<std::vector<std::string>>& commands) {
  double start = bench::Now();
  for (const auto& argv : commands) {
    if (bench::RunQuiet(argv) != 0) Fail("baseline iptables run failed");
  }
  return bench::Now() - start;
}

void StaticBenchmark(const Plugin& plugin, const bench::BenchRoot& root,
                     int rows, int reps, size_t unload_every, bool per_line) {
  const long lines = rows / 4 * bench::kStaticLinesPerFourRows;
  std::vector<std::string> load_lines, unload_lines;
  {
    // Record mode applies nothing; a namespace all the same, should a
    // command ever run a program.
    auto ns = FreshNamespace();
    load_lines = RecordedLines(plugin.load_static, "Load Static Rules.", root);
    unload_lines =
        RecordedLines(plugin.unload_static, "Unload Static Rules.", root);
  }
  if (static_cast<long>(load_lines.size()) != lines ||
      unload_lines.size() != load_lines.size()) {
    Fail(Format("the static commands queue %zu and %zu lines, expected %ld",
                load_lines.size(), unload_lines.size(), lines));
  }
  std::vector<bench::AppliedLine> load_applied, unload_applied;
  std::string why;
  if (!bench::PrepareLines(load_lines, &load_applied, &why) ||
      !bench::PrepareLines(unload_lines, &unload_applied, &why)) {
    Fail(why);
  }
  const std::string load_input = root.Path("/load.restore");
  const std::string unload_input = root.Path("/unload.restore");
  const std::string scratch = root.Path("/scratch.restore");
  if (!bench::WriteText(load_input, bench::RestoreInput(load_applied), &why) ||
      !bench::WriteText(unload_input, bench::RestoreInput(unload_applied),
                        &why)) {
    Fail(why);
  }

  Totals load, unload;
  std::vector<double> restore_load, restore_unload;
  for (int rep = 0; rep < reps; ++rep) {
    {
      auto ns = FreshNamespace();
      load.Add(Run(plugin.load_static, {}, "Load Static Rules."));
      Expect(*ns, "filter", "fwdpolicy", lines);
      unload.Add(Run(plugin.unload_static, {}, "Unload Static Rules."));
      Expect(*ns, "filter", "fwdpolicy", 0);
    }
    auto ns = FreshNamespace();
    restore_load.push_back(Restore(load_input));
    Expect(*ns, "filter", "fwdpolicy", lines);
    restore_unload.push_back(Restore(unload_input));
    Expect(*ns, "filter", "fwdpolicy", 0);
  }
  double per_line_load = 0, per_line_unload = 0;
  if (per_line) {
    auto ns = FreshNamespace();
    per_line_load = PerLine(bench::PerLineCommands(load_applied));
    Expect(*ns, "filter", "fwdpolicy", lines);
    per_line_unload =
        bench::PerLineSampled(unload_applied, unload_every, scratch, &why);
    if (per_line_unload < 0) Fail(why);
    Expect(*ns, "filter", "fwdpolicy", 0);
  }

  struct Side {
    const char* name;
    const Totals& ours;
    double restore;
    double per_line;
    bool estimated;  // per_line from every unload_every-th line
  };
  for (const Side& side :
       {Side{"load", load, bench::Median(restore_load), per_line_load, false},
        Side{"unload", unload, bench::Median(restore_unload), per_line_unload,
             unload_every > 1}}) {
    const Totals& t = side.ours;
    double ours = t.per(t.seconds);
    double executor = t.per(t.executor);
    std::string what =
        Format("%s %s rows, %s lines", side.name, bench::Count(rows).c_str(),
               bench::Count(lines).c_str());
    std::string parts =
        Format(" (database %s, executor %s, rest %s)",
               Duration(t.per(t.database)).c_str(), Duration(executor).c_str(),
               Duration(t.per(t.rest())).c_str());
    Row("static", what, Duration(ours) + parts,
        "(a) restore " + Duration(side.restore),
        Ratio(ours / side.restore) +
            Format(", executor alone %s",
                   Ratio(executor / side.restore).c_str()),
        "-", "-");
    if (!per_line) continue;
    Row("static", what, Duration(ours),
        std::string("(b) per line ") + Duration(side.per_line) +
            (side.estimated
                 ? Format(" (est. from every %zu-th line)", unload_every)
                 : ""),
        Ratio(side.per_line / ours) + " faster", "-", "-");
  }
  bench::Note(Format(
      "static: means of %d load/unload pairs of the commands (fresh namespace "
      "each), medians of %d for (a); (b) load ran every line; (b) unload ran "
      "every %zu-th line as its own iptables (timed) and the lines between "
      "with one untimed iptables-restore each, scaled to all lines",
      reps, reps, unload_every));
}

int Main(int argc, char** argv) {
  bool quick = false;
  bool per_line = true;
  std::string only;
  std::string traces_path;  // the plug-in's standard output
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--chains") == 0 && i + 1 < argc) {
      chains_path = argv[++i];
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--traces") == 0 && i + 1 < argc) {
      traces_path = argv[++i];
    } else if (std::strcmp(argv[i], "--no-per-line") == 0) {
      per_line = false;  // skips baseline (b), the slow part
    } else {
      std::fprintf(stderr,
                   "usage: plugin_bench --chains gateway/chains.rules "
                   "[--quick] [--only login|storm|static] [--no-per-line] "
                   "[--traces FILE]\n");
      return 2;
    }
  }
  if (chains_path.empty()) Fail("--chains is required");
  const char* socket = std::getenv("TX_MYSQL_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    Fail(
        "TX_MYSQL_SOCKET is not set (scripts/bench starts a private "
        "server and sets it)");
  }

  const int storm_users = quick ? 100 : 500;
  const int static_rows = quick ? 200 : 2000;
  std::string why;
  auto db = bench::BenchDatabase::Create(
      socket, BENCH_SOURCE_DIR "/sql/schema.sql", &why);
  if (!db || !db->Exec(bench::LoginPolicySql(storm_users), &why) ||
      !db->Exec(bench::StaticFilterSql(static_rows), &why)) {
    Fail("database: " + why);
  }
  auto root = bench::BenchRoot::Create(*db, &why);
  if (!root) Fail(why);
  setenv("TARVEX_ROOT", root->path().c_str(), 1);
  unsetenv("TARVEX_DRY_RUN");
  unsetenv("TARVEX_IPBATCH_RECORD");

  // Rows go to the standard output this program was given; the plug-in's
  // traces (standard output of the process from here on) to a file.
  std::fflush(stdout);
  FILE* rows = fdopen(dup(STDOUT_FILENO), "w");
  if (traces_path.empty()) traces_path = root->Path("/traces.log");
  int traces =
      open(traces_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (rows == nullptr || traces < 0 || dup2(traces, STDOUT_FILENO) < 0) {
    Fail("cannot redirect the traces");
  }
  close(traces);
  bench::SetRowStream(rows);

  Plugin plugin = LoadPlugin(BENCH_PLUGIN);
  // Every command runs inside a namespace that Namespace::Create entered
  // and verified, or in record mode: nothing touches this machine's tables.
  if (only.empty() || only == "login") LoginBenchmark(plugin, quick ? 5 : 20);
  if (only.empty() || only == "storm") {
    StormBenchmark(plugin, *root, storm_users, quick ? 20 : 50);
  }
  if (only.empty() || only == "static") {
    StaticBenchmark(plugin, *root, static_rows, quick ? 1 : 3, quick ? 10 : 25,
                    per_line);
  }
  std::fflush(stdout);
  std::fclose(rows);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  return bench::RunMain("plugin_bench", Main, argc, argv);
}
