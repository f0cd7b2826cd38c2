// The plug-in's commands as the host runs them: the plug-in is loaded with
// dlopen and its command functions called in this process, against a
// database of its own on the private server, inside fresh network
// namespaces of this process. The client library, the executor and program
// starts are interposed (interpose.h) to split the time of each call.
//
//   plugin_bench --chains gateway/chains.rules [--quick]
//                [--only login|alice|scale|static|storm|static2000]
//                [--lan] [--traces FILE]
//
// Needs TX_MYSQL_SOCKET (scripts/bench sets it); --lan also the TX_LAN_*
// variables of scripts/lib/lan.sh (a server reached over a delayed link
// from a namespace of this run). Prints result rows ("row|..."), notes
// ("note|...") and the points of the scale curve ("curve|..."); the
// plug-in's traces go to FILE (default: a file in the gateway root, removed
// at the end).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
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
  CommandFunction unload_user = nullptr;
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
  plugin.unload_user = find("unload_userrules");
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

// The whole command as the host's stand-in runs it: one txhost process
// (loading the plug-in, running the command, exiting), traces discarded.
// Returns its wall time; fails unless it exits 0 (the command succeeded).
double RunTxhost(const std::string& command,
                 const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BENCH_TXHOST, "--plugin", BENCH_PLUGIN,
                                   "--quiet", command};
  argv.insert(argv.end(), args.begin(), args.end());
  double start = bench::Now();
  int status = bench::RunQuiet(argv);
  double seconds = bench::Now() - start;
  if (status != 0) Fail(Format("txhost %s exited %d", command.c_str(), status));
  return seconds;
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
// The static commands' queued lines as the executor applies them, and
// their prepared iptables-restore inputs, written into `root` as
// /load.restore and /unload.restore. Ends the benchmark unless both commands
// queued `expected` lines.
struct PreparedStatic {
  std::vector<bench::AppliedLine> load, unload;
  std::string load_input, unload_input;  // file paths
};
PreparedStatic PrepareStatic(const bench::BenchRoot& root,
                             const std::vector<std::string>& load_lines,
                             const std::vector<std::string>& unload_lines,
                             long expected) {
  if (static_cast<long>(load_lines.size()) != expected ||
      unload_lines.size() != load_lines.size()) {
    Fail(Format("the static commands queue %zu and %zu lines, expected %ld",
                load_lines.size(), unload_lines.size(), expected));
  }
  PreparedStatic prepared;
  std::string why;
  if (!bench::PrepareLines(load_lines, &prepared.load, &why) ||
      !bench::PrepareLines(unload_lines, &prepared.unload, &why)) {
    Fail(why);
  }
  prepared.load_input = root.Path("/load.restore");
  prepared.unload_input = root.Path("/unload.restore");
  if (!bench::WriteText(prepared.load_input,
                        bench::RestoreInput(prepared.load), &why) ||
      !bench::WriteText(prepared.unload_input,
                        bench::RestoreInput(prepared.unload), &why)) {
    Fail(why);
  }
  return prepared;
}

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
  const PreparedStatic prepared =
      PrepareStatic(root, load_lines, unload_lines, lines);
  const std::vector<bench::AppliedLine>& load_applied = prepared.load;
  const std::vector<bench::AppliedLine>& unload_applied = prepared.unload;
  const std::string& load_input = prepared.load_input;
  const std::string& unload_input = prepared.unload_input;
  const std::string scratch = root.Path("/scratch.restore");
  std::string why;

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

// TARVEX_ROOT set to `root` for the life of the object, then back.
class ScopedRoot {
 public:
  explicit ScopedRoot(const bench::BenchRoot& root) {
    const char* now = std::getenv("TARVEX_ROOT");
    saved_ = now != nullptr ? now : "";
    setenv("TARVEX_ROOT", root.path().c_str(), 1);
  }
  ~ScopedRoot() { setenv("TARVEX_ROOT", saved_.c_str(), 1); }
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::string saved_;
};

// A policy database of its own and a gateway root whose settings name it.
struct Gateway {
  std::unique_ptr<bench::BenchDatabase> db;
  std::unique_ptr<bench::BenchRoot> root;
};

Gateway MakeGateway(const std::string& socket, const std::string& tag,
                    const std::string& sql) {
  Gateway gateway;
  std::string why;
  gateway.db = bench::BenchDatabase::Create(
      socket, BENCH_SOURCE_DIR "/sql/schema.sql", &why, tag);
  if (!gateway.db || !gateway.db->Exec(sql, &why)) {
    Fail("database " + tag + ": " + why);
  }
  gateway.root = bench::BenchRoot::Create(*gateway.db, &why);
  if (!gateway.root) Fail(why);
  return gateway;
}

// Forgets what the plug-in journaled as applied under `root`: for when the
// namespace that held those rules is gone (or nothing was applied, in record
// mode), as after a reboot of a gateway.
void ForgetJournals(const bench::BenchRoot& root) {
  std::error_code ignored;
  std::filesystem::remove_all(root.Path("/var/lib/sysrulesloader/journal"),
                              ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) Fail("cannot read " + path);
  return text.str();
}

// ---------------------------------------------------------------------------
// Static filter at 1,000, 5,000 and 20,000 rows.

struct StaticFigures {
  std::vector<double> load, unload, restore_load, restore_unload;
  long lines = 0;
};

// Load and unload of `rows` rows (half of them in one of ten time windows)
// into fresh namespaces, against their prepared restore inputs; with
// `load_only` the unload is skipped (the namespace goes with its rules).
StaticFigures StaticRuns(const Plugin& plugin, const std::string& socket,
                         int rows, int reps, bool load_only) {
  Gateway gateway = MakeGateway(socket, Format("static%d", rows),
                                bench::StaticFilterSql(rows, 10));
  ScopedRoot scoped(*gateway.root);
  const bench::BenchRoot& root = *gateway.root;
  StaticFigures figures;
  figures.lines = rows / 4 * bench::kStaticLinesPerFourRows;
  std::vector<std::string> load_lines, unload_lines;
  {
    auto ns = FreshNamespace();  // record mode; a namespace all the same
    load_lines = RecordedLines(plugin.load_static, "Load Static Rules.", root);
    ForgetJournals(root);
    unload_lines =
        RecordedLines(plugin.unload_static, "Unload Static Rules.", root);
    ForgetJournals(root);
  }
  const PreparedStatic prepared =
      PrepareStatic(root, load_lines, unload_lines, figures.lines);
  const std::string& load_input = prepared.load_input;
  const std::string& unload_input = prepared.unload_input;
  for (int rep = 0; rep < reps; ++rep) {
    {
      auto ns = FreshNamespace();
      figures.load.push_back(RunTxhost("loadstaticrules", {}));
      Expect(*ns, "filter", "fwdpolicy", figures.lines);
      if (!load_only) {
        figures.unload.push_back(RunTxhost("unloadstaticrules", {}));
        Expect(*ns, "filter", "fwdpolicy", 0);
      }
    }
    ForgetJournals(root);  // the namespace went, with any rules in it
    auto ns = FreshNamespace();
    figures.restore_load.push_back(Restore(load_input));
    Expect(*ns, "filter", "fwdpolicy", figures.lines);
    if (!load_only) {
      figures.restore_unload.push_back(Restore(unload_input));
      Expect(*ns, "filter", "fwdpolicy", 0);
    }
  }
  return figures;
}

void StaticSizesBenchmark(const Plugin& plugin, const std::string& socket,
                          bool quick) {
  const std::vector<int> sizes =
      quick ? std::vector<int>{200, 1000} : std::vector<int>{1000, 5000};
  const int big = quick ? 4000 : 20000;
  const int reps = quick ? 3 : 5;
  double largest_load = 0;
  for (int rows : sizes) {
    StaticFigures f = StaticRuns(plugin, socket, rows, reps, false);
    const std::string what =
        Format("%s rows, %s lines, half timed, 10 windows",
               bench::Count(rows).c_str(), bench::Count(f.lines).c_str());
    const double load = bench::Median(f.load);
    const double unload = bench::Median(f.unload);
    const double restore_load = bench::Median(f.restore_load);
    const double restore_unload = bench::Median(f.restore_unload);
    Row("static load", what, Duration(load),
        "(a) restore " + Duration(restore_load), Ratio(load / restore_load),
        "<= 1.3x", load <= 1.3 * restore_load ? "met" : "missed");
    Row("static unload", what, Duration(unload),
        "(a) restore " + Duration(restore_unload),
        Ratio(unload / restore_unload), "<= 1.2x",
        unload <= 1.2 * restore_unload ? "met" : "missed");
    largest_load = load;
  }
  StaticFigures f = StaticRuns(plugin, socket, big, quick ? 1 : 3, true);
  const double load = bench::Median(f.load);
  const double restore_load = bench::Median(f.restore_load);
  const int largest = sizes.back();
  const double limit = 4.4 * big / (4.0 * largest);  // 4.4x for 4x the rows
  Row("static load", Format("%s rows, %s lines (linear growth)",
                            bench::Count(big).c_str(),
                            bench::Count(f.lines).c_str()),
      Duration(load) + Format(" (a) restore %s = %s", Duration(restore_load).c_str(),
                              Ratio(load / restore_load).c_str()),
      Format("%s rows load ", bench::Count(largest).c_str()) +
          Duration(largest_load),
      Ratio(load / largest_load), Format("<= %.1fx", limit),
      load <= limit * largest_load ? "met" : "missed");
  bench::Note(Format(
      "static load/unload: medians of %d whole txhost commands, each pair "
      "into a fresh namespace, against medians of as many prepared iptables-restore "
      "runs of the same lines (read beforehand in record mode); the "
      "%s-row load: medians of %d, load only (a namespace goes with its "
      "rules: iptables' own deletes grow faster than linear)",
      reps, bench::Count(big).c_str(), quick ? 1 : 3));
}

// A static load over the journal of a load whose rules were flushed since
// (iptables -F, as by another tool): its 2,600 deletes meet only absent
// rules. Against a clean load of the same rows, each pair in one fresh
// namespace.
void FlushedJournalBenchmark(const std::string& socket, bool quick) {
  const int rows = 520;  // 2,600 lines
  const long lines = rows / 4 * bench::kStaticLinesPerFourRows;
  const int reps = quick ? 2 : 5;
  Gateway gateway =
      MakeGateway(socket, "flushed", bench::StaticFilterSql(rows, 10));
  ScopedRoot scoped(*gateway.root);
  std::vector<double> clean, flushed;
  for (int rep = 0; rep < reps; ++rep) {
    {
      auto ns = FreshNamespace();
      clean.push_back(RunTxhost("loadstaticrules", {}));
      Expect(*ns, "filter", "fwdpolicy", lines);
      if (bench::RunQuiet({"iptables", "-F", "fwdpolicy"}) != 0) {
        Fail("iptables -F fwdpolicy failed");
      }
      flushed.push_back(RunTxhost("loadstaticrules", {}));
      Expect(*ns, "filter", "fwdpolicy", lines);
    }
    ForgetJournals(*gateway.root);  // the namespace went, with its rules
  }
  const double c = bench::Median(clean);
  const double f = bench::Median(flushed);
  Row("flushed journal",
      Format("static load over a flushed journal (%s absent -D lines)",
             bench::Count(lines).c_str()),
      Duration(f), "clean load " + Duration(c), Ratio(f / c), "<= 2x",
      f <= 2 * c ? "met" : "missed");
  bench::Note(Format(
      "flushed journal: medians of %d pairs of whole txhost commands, a "
      "clean load of %d rows and then, after iptables -F fwdpolicy, the same "
      "load over its journal, each pair in a fresh namespace",
      reps, rows));
}

// ---------------------------------------------------------------------------
// Round trips to the database, from the server's own counters.

// The server's counters of commands (Questions: statements, but also the
// Init DB commands and each connection's closing Quit), Init DB commands
// (Com_change_db) and connections.
struct Counters {
  long questions = 0, init_db = 0, connections = 0;
};

Counters ReadCounters(bench::BenchDatabase& db) {
  std::vector<std::vector<std::string>> rows;
  std::string why;
  if (!db.Query("SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', "
                "'Com_change_db', 'Connections')",
                &rows, &why)) {
    Fail("server status: " + why);
  }
  Counters c;
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    long value = std::atol(row[1].c_str());
    if (row[0] == "Questions") c.questions = value;
    if (row[0] == "Com_change_db") c.init_db = value;
    if (row[0] == "Connections") c.connections = value;
  }
  return c;
}

// What one command asked of the server: statements (without Init DB),
// Init DB commands and connections, each one round trip.
struct Trips {
  long statements = 0, init_db = 0, connections = 0;
  long total() const { return statements + init_db + connections; }
  std::string Text() const {
    return Format("%ld = %ld statements + %ld connections + %ld Init DB",
                  total(), statements, connections, init_db);
  }
};

// Reads the counters around a command; the reads' own statement (one per
// read, measured in Calibrate) is taken out.
class TripCounter {
 public:
  explicit TripCounter(bench::BenchDatabase& db) : db_(db) {
    Counters a = ReadCounters(db_);
    Counters b = ReadCounters(db_);
    own_ = b.questions - a.questions;
  }
  void Before() { before_ = ReadCounters(db_); }
  Trips After() {
    Counters after = ReadCounters(db_);
    Trips trips;
    trips.init_db = after.init_db - before_.init_db;
    trips.connections = after.connections - before_.connections;
    // Every connection of a command is closed within it: one Quit each,
    // which has no answer.
    trips.statements = after.questions - before_.questions - own_ -
                       trips.init_db - trips.connections;
    return trips;
  }

 private:
  bench::BenchDatabase& db_;
  Counters before_;
  long own_ = 0;
};

// What the server's general log holds of one command: statements by kind,
// and how many of the statement texts are distinct.
struct LogCounts {
  long queries = 0, distinct = 0, init_db = 0, connects = 0;
};

void GeneralLog(bench::BenchDatabase& db, bool on) {
  std::string why;
  if (on) {
    if (!db.Exec("TRUNCATE TABLE mysql.general_log; SET GLOBAL "
                 "log_output = 'TABLE'; SET GLOBAL general_log = 1",
                 &why)) {
      Fail("general log: " + why);
    }
  } else if (!db.Exec("SET GLOBAL general_log = 0", &why)) {
    Fail("general log: " + why);
  }
}

LogCounts ReadGeneralLog(bench::BenchDatabase& db) {
  std::vector<std::vector<std::string>> rows;
  std::string why;
  if (!db.Query("SELECT command_type, argument FROM mysql.general_log WHERE "
                "thread_id <> CONNECTION_ID()",
                &rows, &why) ||
      !db.Exec("TRUNCATE TABLE mysql.general_log", &why)) {
    Fail("general log: " + why);
  }
  LogCounts counts;
  std::set<std::string> texts;
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    if (row[0] == "Query") {
      ++counts.queries;
      texts.insert(row[1]);
    } else if (row[0] == "Init DB") {
      ++counts.init_db;
    } else if (row[0] == "Connect") {
      ++counts.connects;
    }
  }
  counts.distinct = static_cast<long>(texts.size());
  return counts;
}

// ---------------------------------------------------------------------------
// Login and logout of the demo's alice: local socket and LAN distance.

const std::vector<std::string> kAliceArgs = {"-u", "alice", "-p",
                                             "192.168.1.10", "-m",
                                             "00:16:3e:00:00:0a"};

// The demo policy, with bob's layer-7 service also in alice's policy so
// that her login has every part: services with address and port groups,
// two time windows, layer 7, the four proxies.
std::string AlicePolicySql() {
  return ReadFile(BENCH_SOURCE_DIR "/sql/demo.sql") +
         "INSERT INTO user_policy (user, service, time, action) VALUES "
         "('alice', 'p2p', 'evening', 'DROP');";
}

// The demo gateway's settings files over the root's defaults.
void WriteDemoSettings(const bench::BenchRoot& root) {
  const std::string demo = BENCH_SOURCE_DIR "/gateway/demo";
  std::string why;
  for (const char* file :
       {"/var/tarvex/pf/settings", "/var/tarvex/halvorane/settings",
        "/var/tarvex/proxy/settings", "/var/tarvex/p3scan/settings",
        "/var/tarvex/sipproxy/settings", "/var/tarvex/ethernet/settings"}) {
    if (!root.Write(file, ReadFile(demo + file), 0644, &why)) Fail(why);
  }
}

struct CommandRuns {
  std::vector<double> whole;       // txhost processes
  std::vector<double> in_process;  // the command function called here
  std::vector<Call> calls;         // the in-process calls, for their parts
  Trips trips;  // of the last txhost run (every run asks the same)

  double Whole() const { return bench::Median(whole); }
  double InProcess() const { return bench::Median(in_process); }
  // The median of one part over the in-process calls.
  double Part(double bench::Ledger::*part) const {
    std::vector<double> values;
    for (const Call& call : calls) values.push_back(call.ledger.*part);
    return bench::Median(values);
  }
};

struct AliceFigures {
  CommandRuns login, logout;
  LogCounts login_log, logout_log;
  long login_rules = 0;  // rules in the gateway's chains after the login
};

long GatewayRules(const bench::Namespace& ns) {
  long rules = 0;
  for (const char* chain : {"useraccess", "proxyinput"}) {
    long n = ns.CountRules("filter", chain);
    if (n < 0) Fail(std::string("cannot read ") + chain);
    rules += n;
  }
  return rules;
}

// `reps` times: alice logs in and out with txhost (counted on the server)
// and with the command functions called here, each pair into the empty
// chains of make_namespace(); then one more in-process pair with the
// server's general log on.
AliceFigures AliceRuns(
    const Plugin& plugin, bench::BenchDatabase& counters_db, int reps,
    const std::function<std::unique_ptr<bench::Namespace>()>& make_namespace) {
  AliceFigures f;
  TripCounter trips(counters_db);
  auto empty = [](const bench::Namespace& ns) {
    if (GatewayRules(ns) != 0) Fail("alice's chains are not empty");
  };
  for (int rep = 0; rep < reps; ++rep) {
    {
      auto ns = make_namespace();
      empty(*ns);
      trips.Before();
      f.login.whole.push_back(RunTxhost("loaduserrules", kAliceArgs));
      f.login.trips = trips.After();
      f.login_rules = GatewayRules(*ns);
      if (f.login_rules == 0) Fail("alice's login installed no rule");
      trips.Before();
      f.logout.whole.push_back(RunTxhost("unloaduserrules", kAliceArgs));
      f.logout.trips = trips.After();
      empty(*ns);
    }
    auto ns = make_namespace();
    empty(*ns);
    f.login.calls.push_back(
        Run(plugin.load_user, kAliceArgs, "Load User Rules."));
    f.login.in_process.push_back(f.login.calls.back().seconds);
    f.logout.calls.push_back(
        Run(plugin.unload_user, kAliceArgs, "Unload User Rules."));
    f.logout.in_process.push_back(f.logout.calls.back().seconds);
    empty(*ns);
  }
  auto ns = make_namespace();
  GeneralLog(counters_db, true);
  Run(plugin.load_user, kAliceArgs, "Load User Rules.");
  GeneralLog(counters_db, false);
  f.login_log = ReadGeneralLog(counters_db);
  GeneralLog(counters_db, true);
  Run(plugin.unload_user, kAliceArgs, "Unload User Rules.");
  GeneralLog(counters_db, false);
  f.logout_log = ReadGeneralLog(counters_db);
  empty(*ns);
  return f;
}

// The median time of `count` "SELECT 1" over one connection to the server
// (made with `connect`): the round trip a statement costs at least.
double RoundTrip(const std::function<MYSQL*(MYSQL*)>& connect, int count) {
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> conn(mysql_init(nullptr),
                                                mysql_close);
  if (conn == nullptr) Fail("mysql_init failed");
  if (connect(conn.get()) == nullptr) {
    Fail(std::string("round trip: cannot connect: ") + mysql_error(conn.get()));
  }
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    double start = bench::Now();
    if (mysql_query(conn.get(), "SELECT 1") != 0) {
      Fail(std::string("round trip: ") + mysql_error(conn.get()));
    }
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(
        mysql_store_result(conn.get()), mysql_free_result);
    times.push_back(bench::Now() - start);
  }
  return bench::Median(times);
}

// The median time of `count` connections made with `connect` (each closed
// again, untimed).
double ConnectTime(const std::function<MYSQL*(MYSQL*)>& connect, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<MYSQL, void (*)(MYSQL*)> conn(mysql_init(nullptr),
                                                  mysql_close);
    if (conn == nullptr) Fail("mysql_init failed");
    double start = bench::Now();
    if (connect(conn.get()) == nullptr) {
      Fail(std::string("connection time: ") + mysql_error(conn.get()));
    }
    times.push_back(bench::Now() - start);
  }
  return bench::Median(times);
}

void AliceRows(const char* where, const AliceFigures& f, double login_target,
               const std::string& target_text) {
  const Call& l = f.login.calls.back();
  const double login = f.login.Whole();
  Row(Format("alice login (%s)", where),
      Format("%ld lines in %ld commit(s), %ld restore run(s), %ld iptables "
             "run(s); %ld rules",
             l.ledger.queued_lines, l.ledger.commits, l.ledger.restore_runs,
             l.ledger.iptables_programs, f.login_rules),
      Format("txhost %s; in process %s (database %s, executor %s, programs "
             "%s)",
             Duration(login).c_str(), Duration(f.login.InProcess()).c_str(),
             Duration(f.login.Part(&bench::Ledger::database_seconds)).c_str(),
             Duration(f.login.Part(&bench::Ledger::executor_seconds)).c_str(),
             Duration(f.login.Part(&bench::Ledger::program_seconds)).c_str()),
      Format("logout: txhost %s, in process %s (%ld restore runs, %ld other "
             "executor runs; database %s, executor %s, programs %s)",
             Duration(f.logout.Whole()).c_str(),
             Duration(f.logout.InProcess()).c_str(),
             f.logout.calls.back().ledger.restore_runs,
             f.logout.calls.back().ledger.executor_programs -
                 f.logout.calls.back().ledger.restore_runs,
             Duration(f.logout.Part(&bench::Ledger::database_seconds)).c_str(),
             Duration(f.logout.Part(&bench::Ledger::executor_seconds)).c_str(),
             Duration(f.logout.Part(&bench::Ledger::program_seconds)).c_str()),
      "-", target_text,
      login_target <= 0 ? "-" : login <= login_target ? "met" : "missed");
}

void TripRows(const AliceFigures& f) {
  for (const auto& [name, runs, log] :
       {std::tuple<const char*, const CommandRuns&, const LogCounts&>{
            "login", f.login, f.login_log},
        std::tuple<const char*, const CommandRuns&, const LogCounts&>{
            "logout", f.logout, f.logout_log}}) {
    const long limit = log.distinct + 2;
    Row(std::string("alice round trips"), name,
        runs.trips.Text(),
        Format("%ld distinct statements (log: %ld statements, %ld "
               "connections, %ld Init DB)",
               log.distinct, log.queries, log.connects, log.init_db),
        Format("%ld trips", runs.trips.total()),
        Format("<= distinct + 2 = %ld", limit),
        runs.trips.total() <= limit ? "met" : "missed");
  }
}

void AliceBenchmark(const Plugin& plugin, const std::string& socket,
                    bool lan, bool quick) {
  const int reps = quick ? 3 : 11;
  Gateway local = MakeGateway(socket, "alice", AlicePolicySql());
  WriteDemoSettings(*local.root);
  AliceFigures at_socket;
  {
    ScopedRoot scoped(*local.root);
    at_socket = AliceRuns(plugin, *local.db, reps, [] { return FreshNamespace(); });
  }
  const double local_login = at_socket.login.Whole();
  AliceRows("local socket", at_socket, 0.030, "txhost login <= 30 ms");
  TripRows(at_socket);
  const double socket_trip = RoundTrip(
      [&](MYSQL* conn) {
        return mysql_real_connect(conn, "localhost", "root", nullptr, nullptr,
                                  0, socket.c_str(), 0);
      },
      200);
  bench::Note(Format(
      "alice: the demo policy (with bob's layer-7 service added to alice's "
      "rows) and the demo gateway's settings; medians of %d login/logout "
      "pairs as whole txhost commands and as many with the command "
      "functions called in this process (parts: medians over those), each "
      "pair into empty chains; round trips from the server's "
      "counters around one command (statements = Questions less the "
      "counter reads' own, the Init DB commands (Com_change_db) and one "
      "Quit per connection (Connections)), distinct statements from its general "
      "log in one more pair; a SELECT 1 takes %s on the local socket",
      reps, Duration(socket_trip).c_str()));
  if (!lan) return;

  const char* lan_ns = std::getenv("TX_LAN_NETNS");
  const char* address = std::getenv("TX_LAN_ADDRESS");
  const char* port = std::getenv("TX_LAN_PORT");
  const char* lan_socket = std::getenv("TX_LAN_SOCKET");
  const char* user = std::getenv("TX_LAN_USER");
  const char* password_file = std::getenv("TX_LAN_PASSWORD_FILE");
  if (lan_ns == nullptr || address == nullptr || port == nullptr ||
      lan_socket == nullptr || user == nullptr || password_file == nullptr) {
    Fail("--lan needs the TX_LAN_* variables (scripts/bench sets them)");
  }
  const std::string password = ReadFile(password_file);
  Gateway remote = MakeGateway(lan_socket, "alice_lan", AlicePolicySql());
  WriteDemoSettings(*remote.root);
  std::string why;
  if (!remote.root->Write(
          "/var/tarvex/mysql/settings",
          Format("ADDRESS=%s\nPORT=%s\nUSERNAME=%s\nPASSWORD=%s\nDBNAME=%s\n",
                 address, port, user, password.c_str(),
                 remote.db->name().c_str()),
          0600, &why)) {
    Fail(why);
  }
  AliceFigures at_lan;
  double lan_trip = 0, lan_connect = 0;
  {
    ScopedRoot scoped(*remote.root);
    at_lan = AliceRuns(plugin, *remote.db, reps, [&] {
      std::string join_why;
      auto ns = bench::Namespace::Join(lan_ns, chains_path, &join_why);
      if (!ns) Fail(join_why);
      return ns;
    });
    auto ns = bench::Namespace::Join(lan_ns, chains_path, &why);
    if (!ns) Fail(why);
    auto connect = [&](MYSQL* conn) {
      return mysql_real_connect(conn, address, user, password.c_str(), nullptr,
                                static_cast<unsigned>(std::atoi(port)),
                                nullptr, 0);
    };
    lan_trip = RoundTrip(connect, 200);
    lan_connect = ConnectTime(connect, 20);
  }
  const double bound =
      local_login + static_cast<double>(at_lan.login.trips.total() + 3) *
                        lan_trip;
  AliceRows("LAN distance", at_lan, bound,
            Format("txhost login <= local %s + (%ld + 3) x %s = %s",
                   Duration(local_login).c_str(), at_lan.login.trips.total(),
                   Duration(lan_trip).c_str(), Duration(bound).c_str()));
  TripRows(at_lan);
  Row("LAN round trip", "SELECT 1 over TCP across the delayed link",
      Duration(lan_trip), "local socket " + Duration(socket_trip), "-", "-",
      "-");
  Row("LAN round trip", "one connection (TCP, greeting, authentication)",
      Duration(lan_connect),
      Format("%.1f round trips", lan_connect / lan_trip), "-", "-", "-");
  bench::Note(Format(
      "LAN distance: the server in a namespace of its own, reached over TCP "
      "from the namespace the commands run in, through a user-space wire "
      "that delays one direction by 1 ms (its delay has whole milliseconds: "
      "the round trip of 0.5 ms each way); round trip = median of 200 "
      "SELECT 1 on one connection; medians of %d pairs as above",
      reps));
}

// ---------------------------------------------------------------------------
// Scale: the 1st to the 1,000th login and logout in one namespace.

// The rule lines ("-A chain ...") of the filter table, each with its count.
std::map<std::string, int> FilterRules() {
  int status = -1;
  std::string saved = bench::RunCapture({"iptables-save", "-t", "filter"},
                                        &status);
  if (status != 0) Fail("iptables-save -t filter failed");
  std::map<std::string, int> rules;
  for (const std::string& line : bench::SplitLines(saved)) {
    if (line.rfind("-A ", 0) == 0) ++rules[line];
  }
  return rules;
}

// What `after` holds beyond `before`, one line per extra rule.
std::vector<std::string> AddedRules(const std::map<std::string, int>& before,
                                    const std::map<std::string, int>& after) {
  std::vector<std::string> added;
  for (const auto& [line, count] : after) {
    auto it = before.find(line);
    for (int n = it == before.end() ? 0 : it->second; n < count; ++n) {
      added.push_back(line);
    }
  }
  return added;
}

// A restore input for the filter table: `rules` ("-A chain ...") as they
// stand, or as deletes of the same rules.
std::string FilterInput(const std::vector<std::string>& rules, bool deletes) {
  std::string input = "*filter\n";
  for (const std::string& rule : rules) {
    input += deletes ? "-D" + rule.substr(2) : rule;
    input += "\n";
  }
  return input + "COMMIT\n";
}

std::string PointList(const std::vector<int>& points) {
  std::string list;
  for (int p : points) list += (list.empty() ? "" : ", ") + bench::Count(p);
  return list;
}

void ScaleBenchmark(const Plugin& plugin, const std::string& socket,
                    bool quick) {
  const int users = quick ? 100 : 1000;
  const std::vector<int> points = quick ? std::vector<int>{1, 50, 100}
                                        : std::vector<int>{1, 100, 250, 500,
                                                           750, 1000};
  Gateway gateway = MakeGateway(socket, "scale", bench::ScalePolicySql(users));
  ScopedRoot scoped(*gateway.root);
  const bench::BenchRoot& root = *gateway.root;
  auto ns = FreshNamespace();
  const int kProbes = 3;
  const int kReps = 3;
  long useraccess = 0;  // rules expected in useraccess
  struct Point {
    int user;
    long rules;
    double login, logout, restore;
    long logout_restores, logout_iptables, login_iptables, logout_saves,
        logout_commits, login_transactions;
    double restore_deletes;  // the user's rules deleted by one restore
    long added;              // rules a login adds
  };
  std::vector<Point> measured;
  // A fresh database answers its first statements slowly: warm it.
  for (int rep = 0; rep < kReps; ++rep) {
    Run(plugin.load_user, bench::ScaleArgs(1), "Load User Rules.");
    Run(plugin.unload_user, bench::ScaleArgs(1), "Unload User Rules.");
  }
  Expect(*ns, "filter", "useraccess", 0);
  for (int user = 1; user <= users; ++user) {
    const long lines = 4L * bench::ScaleRows(user);
    const bool point =
        std::find(points.begin(), points.end(), user) != points.end();
    if (point) {
      // kReps login/logout pairs of this user at this size, medians.
      Point p{};
      p.user = user;
      p.rules = useraccess + (user - 1);  // and one proxy rule a user
      p.restore = OneLineCommit(root, 10 + static_cast<int>(measured.size()),
                                kProbes);
      useraccess += kProbes;
      std::vector<double> logins, logouts;
      for (int rep = 0; rep < kReps; ++rep) {
        Call login = Run(plugin.load_user, bench::ScaleArgs(user),
                         "Load User Rules.");
        Call logout = Run(plugin.unload_user, bench::ScaleArgs(user),
                          "Unload User Rules.");
        Expect(*ns, "filter", "useraccess", useraccess);
        Expect(*ns, "filter", "proxyinput", user - 1);
        if (login.ledger.queued_lines < lines) {
          Fail(Format("scale login %d queued %ld lines, expected %ld", user,
                      login.ledger.queued_lines, lines));
        }
        logins.push_back(login.seconds);
        logouts.push_back(logout.seconds);
        p.login_iptables =
            std::max(p.login_iptables, login.ledger.iptables_programs);
        // Netfilter transactions: each restore run and each iptables run.
        p.login_transactions =
            std::max(p.login_transactions, login.ledger.restore_runs +
                                               login.ledger.iptables_programs);
        p.logout_restores =
            std::max(p.logout_restores, logout.ledger.restore_runs);
        p.logout_iptables =
            std::max(p.logout_iptables, logout.ledger.iptables_programs);
        p.logout_saves = std::max(p.logout_saves, logout.ledger.save_runs);
        p.logout_commits = std::max(p.logout_commits, logout.ledger.commits);
      }
      p.login = bench::Median(logins);
      p.logout = bench::Median(logouts);
      // The logout's baseline: the user's rules (as the login left them)
      // deleted by one prepared iptables-restore, then put back and
      // removed by a logout, so that the plug-in's journal stays true.
      std::map<std::string, int> before = FilterRules();
      Run(plugin.load_user, bench::ScaleArgs(user), "Load User Rules.");
      std::vector<std::string> added = AddedRules(before, FilterRules());
      std::string why;
      const std::string deletes = root.Path("/deletes.restore");
      const std::string adds = root.Path("/adds.restore");
      if (!bench::WriteText(deletes, FilterInput(added, true), &why) ||
          !bench::WriteText(adds, FilterInput(added, false), &why)) {
        Fail(why);
      }
      p.restore_deletes = Restore(deletes);
      Restore(adds);
      Run(plugin.unload_user, bench::ScaleArgs(user), "Unload User Rules.");
      Expect(*ns, "filter", "useraccess", useraccess);
      p.added = static_cast<long>(added.size());
      measured.push_back(p);
    }
    Call login =
        Run(plugin.load_user, bench::ScaleArgs(user), "Load User Rules.");
    if (login.ledger.queued_lines < lines) {
      Fail(Format("scale login %d queued %ld lines, expected %ld (its traces "
                  "say why)",
                  user, login.ledger.queued_lines, lines));
    }
    useraccess += lines;
  }
  Expect(*ns, "filter", "useraccess", useraccess);
  Expect(*ns, "filter", "proxyinput", users);

  const Point& first = measured.front();
  const Point& last = measured.back();
  for (const Point& p : measured) {
    bench::Data("curve", Format("%d|%ld|%.6f|%.6f|%.6f|%.6f", p.user, p.rules,
                                p.login, p.logout, p.restore,
                                p.restore_deletes));
    Row("scale", Format("login and logout of user %s, %s rules in the chains",
                        bench::Count(p.user).c_str(),
                        bench::Count(p.rules).c_str()),
        Format("login %s, logout %s", Duration(p.login).c_str(),
               Duration(p.logout).c_str()),
        Format("one-line restore %s; the %ld rules deleted by one restore "
               "%s; login: %ld netfilter transaction(s); logout: %ld restore "
               "run(s), %ld iptables run(s), %ld iptables-save run(s)",
               Duration(p.restore).c_str(), p.added,
               Duration(p.restore_deletes).c_str(), p.login_transactions,
               p.logout_restores, p.logout_iptables, p.logout_saves),
        "login - restore " + Duration(p.login - p.restore), "-", "-");
  }
  const double ratio =
      (last.login - last.restore) / (first.login - first.restore);
  Row("scale", Format("login - one-line restore, user %s vs user 1",
                      bench::Count(last.user).c_str()),
      Duration(last.login - last.restore),
      Duration(first.login - first.restore), Ratio(ratio), "<= 1.3x",
      ratio <= 1.3 ? "met" : "missed");
  // Each netfilter transaction costs about one one-line restore at that
  // size: the login less one such cost per transaction it makes.
  const double first_rest =
      first.login - static_cast<double>(first.login_transactions) *
                        first.restore;
  const double last_rest =
      last.login - static_cast<double>(last.login_transactions) * last.restore;
  Row("scale",
      Format("login - one one-line restore per netfilter transaction (%ld), "
             "user %s vs user 1",
             last.login_transactions, bench::Count(last.user).c_str()),
      Duration(last_rest), Duration(first_rest),
      Ratio(last_rest / first_rest), "-", "-");
  Row("scale",
      Format("logout of user %s against one restore deleting its %ld rules",
             bench::Count(last.user).c_str(), last.added),
      Duration(last.logout), Duration(last.restore_deletes),
      Ratio(last.logout / last.restore_deletes), "-", "-");
  long worst_restores = 0, worst_iptables = 0, worst_commits = 0;
  for (const Point& p : measured) {
    worst_restores = std::max(worst_restores, p.logout_restores);
    worst_iptables = std::max(worst_iptables, p.logout_iptables);
    worst_commits = std::max(worst_commits, p.logout_commits);
  }
  Row("scale", "program runs of one logout (most at any point)",
      Format("%ld restore run(s), %ld iptables run(s)", worst_restores,
             worst_iptables),
      Format("1 table (filter), %ld commit(s)", worst_commits), "-",
      "1 restore run per table",
      worst_restores <= 1 && worst_iptables == 0 ? "met" : "missed");
  bench::Note(Format(
      "scale: %d monitored users log in one after another into one "
      "namespace (20-80 rules each, 56 for the timed users); at users %s "
      "the user logs in and out %d times (medians; then in again for good), "
      "after the median of %d one-line iptables-restore runs into useraccess "
      "at that size; program runs: the most of any logout; the curve is in "
      "docs/bench-scale.svg",
      users, PointList(points).c_str(), kReps, kProbes));
}

int Main(int argc, char** argv) {
  bool quick = false;
  bool per_line = true;
  bool lan = false;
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
    } else if (std::strcmp(argv[i], "--lan") == 0) {
      lan = true;
    } else if (std::strcmp(argv[i], "--no-per-line") == 0) {
      per_line = false;  // skips baseline (b), the slow part
    } else {
      std::fprintf(stderr,
                   "usage: plugin_bench --chains gateway/chains.rules "
                   "[--quick] [--only "
                   "login|alice|scale|static|storm|static2000] [--lan] "
                   "[--no-per-line] [--traces FILE]\n");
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
      (only == "static2000" &&
       !db->Exec(bench::StaticFilterSql(static_rows), &why))) {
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
  // The storm and the 2,000-row static filter with its per-line baseline
  // are the earlier figures' benchmarks; they run when asked for.
  if (only.empty() || only == "login") LoginBenchmark(plugin, quick ? 5 : 20);
  if (only.empty() || only == "alice") {
    AliceBenchmark(plugin, socket, lan, quick);
  }
  if (only.empty() || only == "static") {
    StaticSizesBenchmark(plugin, socket, quick);
    FlushedJournalBenchmark(socket, quick);
  }
  if (only.empty() || only == "scale") ScaleBenchmark(plugin, socket, quick);
  if (only == "storm") {
    StormBenchmark(plugin, *root, storm_users, quick ? 20 : 50);
  }
  if (only == "static2000") {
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
