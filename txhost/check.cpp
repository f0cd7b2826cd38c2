// txhost check: the operator's self-check after installing and at boot. One
// line per check, "ok", "WARN" or "FAIL" with what was found and what to
// do; exit 0 only when nothing fails.
#include "txhost/check.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "host/configvar.h"
#include "host/tarvex_root.h"
#include "state/journal.h"
#include "tarvexd/process.h"
#include "txhost/cut.h"
#include "txhost/gateway.h"
#include "txhost/operator.h"
#include "txhost/own_state.h"
#include "txhost/report.h"

namespace txops {

namespace {

// PrintText shows these words as they are and PrintJson lower-cases them. The longest has four
// letters, which is the width PrintText pads to.
const char* Word(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kWarn:
      return "WARN";
    case Status::kFail:
      return "FAIL";
  }
  // Reached only by a value outside the three cases. The result is handed to %s and to a
  // std::string, so it must not be null.
  return "?";
}

// Takes errno as it stands at the call, so use it straight after the call that failed, before
// another library call can change the value.
std::string Errno() { return std::strerror(errno); }

// The settings files of the gateway that the commands read.
const char* const kSettingsFiles[] = {
    "/var/tarvex/mysql/settings",     "/var/tarvex/pf/settings",
    "/var/tarvex/halvorane/settings", "/var/tarvex/proxy/settings",
    "/var/tarvex/p3scan/settings",    "/var/tarvex/sipproxy/settings",
    "/var/tarvex/ethernet/settings",  "/var/tarvex/traffic/match",
};

// Gives each file a single finding. Every problem ends its turn with continue, so a later test can
// rely on the earlier ones and Ok is reached only when none of them reported anything.
void CheckSettings(Report* report) {
  for (const char* file : kSettingsFiles) {
    const std::string path = TarvexPath(file);
    const std::string check = "settings " + path;
    struct stat st;
    // stat follows links, so a link to a regular file passes here, unlike in CheckFolder, which
    // uses lstat.
    if (::stat(path.c_str(), &st) != 0) {
      report->Fail(check, "missing (" + Errno() +
                              "): create it; the example tree has one with "
                              "every key explained");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      report->Fail(check, "not a regular file: put the settings file there");
      continue;
    }
    if (::access(path.c_str(), R_OK) != 0) {
      report->Fail(check, "not readable (" + Errno() +
                              "): let the daemon's user read it");
      continue;
    }
    // Compares the name from the list, not path, so the test holds whatever TarvexPath makes of
    // the name. The mask is octal and covers the group and other bits: 0644 & 077 is 044 and
    // warns, 0600 & 077 is 0 and does not.
    if (std::strcmp(file, "/var/tarvex/mysql/settings") == 0 &&
        (st.st_mode & 077) != 0) {
      report->Warn(check,
                   "readable by others than its owner, and it holds "
                   "the database password: chmod 0600 it");
      continue;
    }
    report->Ok(check, "present and readable");
  }
}

// Where sql/indexes.sql stands: beside the installed schema, or in the
// source tree of a build.
std::string IndexesFile(const std::string& exe_dir) {
  // Each build macro adds at most one candidate, the installed place first, so the order here
  // decides which file wins when both can be read.
  std::vector<std::string> candidates;
#ifdef TX_DATA_FROM_BINDIR
  if (!exe_dir.empty()) {
    candidates.push_back(
        std::filesystem::path(exe_dir + TX_DATA_FROM_BINDIR "/indexes.sql")
            .lexically_normal()
            .string());
  }
#endif
#ifdef TX_SOURCE_SQL_DIR
  candidates.push_back(TX_SOURCE_SQL_DIR "/indexes.sql");
#endif
  for (const std::string& path : candidates) {
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  // With no readable candidate the first one is still returned, so that the database module can
  // name the file it missed. The result is empty only when there was no candidate at all.
  return candidates.empty() ? "" : candidates.front();
}

// The folder of the running program with its closing slash, so callers append a file name
// directly: /usr/bin/txhost gives /usr/bin/. The result is empty when the link cannot be read.
std::string ExeDir() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string path(buf.data(), size_t(n));
  return path.substr(0, path.rfind('/') + 1);
}

// The database part lives in a module of its own beside txhost
// (libtxhost_dbcheck.so), so that txhost itself never loads the client
// library: the plug-in brings its own copy and takes it away again when it
// is unloaded, as in the gateway's daemon. Loaded for the check only and
// kept until the process ends.
void CheckDatabase(Report* report, const std::string& exe_dir) {
  const std::string module = exe_dir + "libtxhost_dbcheck.so";
  // RTLD_NOW resolves the module's undefined symbols at once, so a missing library shows up here
  // as a load error and not in the middle of the check. RTLD_LOCAL keeps the module's symbols out
  // of the lookup for libraries loaded later.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  using CheckFunction = void (*)(Report*, const char*);
  // dlsym returns an untyped address, so nothing verifies this signature: it must be changed
  // together with txhost_check_database in txhost/dbcheck.cpp.
  CheckFunction check = handle == nullptr
                            ? nullptr
                            : reinterpret_cast<CheckFunction>(
                                  dlsym(handle, "txhost_check_database"));
  if (check == nullptr) {
    // One message serves both failures. With a null handle dlsym is not called, so dlerror still
    // describes the dlopen; otherwise it describes the symbol lookup. It may return null, which
    // must not be added to a string.
    const char* why = dlerror();
    report->Fail("database", "not checked: cannot load " + module + " (" +
                                 (why != nullptr ? why : "no such symbol") +
                                 "): reinstall the package");
    return;
  }
  check(report, IndexesFile(exe_dir).c_str());
}

// check --policy: the policy database and the mark files as the commands
// read them, through the database module (txhost/dbcheck_policy.h).
void CheckPolicyModule(Report* report, const std::string& exe_dir) {
  const std::string module = exe_dir + "libtxhost_dbcheck.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  using CheckFunction = void (*)(Report*);
  // Must match txhost_check_policy in txhost/dbcheck.cpp, which takes the report alone; the
  // loading works as in CheckDatabase.
  CheckFunction check = handle == nullptr
                            ? nullptr
                            : reinterpret_cast<CheckFunction>(
                                  dlsym(handle, "txhost_check_policy"));
  if (check == nullptr) {
    const char* why = dlerror();
    report->Fail("policy", "not checked: cannot load " + module + " (" +
                               (why != nullptr ? why : "no such symbol") +
                               "): reinstall the package");
    return;
  }
  check(report);
}

// Compares the live tables with GatewayChains, the same list that setup-chains works from, so
// running that command is the remedy for each chain finding below.
void CheckChains(Report* report) {
  for (const char* table : {"filter", "mangle"}) {
    std::string error;
    std::optional<SavedTable> saved = SaveTable(table, &error);
    // A table that cannot be read gives one failure in place of one per chain, and the other table
    // is still checked.
    if (!saved) {
      report->Fail(std::string("chains of ") + table, error);
      continue;
    }
    for (const GatewayChain& c : GatewayChains()) {
      if (std::string(c.table) != table) continue;
      const std::string check = std::string("chain ") + table + " " + c.chain;
      bool exists = std::find(saved->chains.begin(), saved->chains.end(),
                              std::string(c.chain)) != saved->chains.end();
      int hooks = HookCount(*saved, c);
      const std::string from = std::string(" from ") + c.hook;
      // The order of the cases matters: a missing chain is reported as missing, not as unhooked,
      // although its hook count may be 0 as well. More than one jump is a failure too, because
      // packets could pass through the chain repeatedly.
      if (!exists) {
        report->Fail(check, "missing: run txhost setup-chains");
      } else if (hooks == 0) {
        report->Fail(check, "not hooked" + from + ": run txhost setup-chains");
      } else if (hooks > 1) {
        report->Fail(check, "hooked " + std::to_string(hooks) + " times" +
                                from + ": run txhost setup-chains");
      } else {
        report->Ok(check, "present, hooked once" + from);
      }
    }
  }
}

// A folder the daemon writes: there, a real folder (no link), writable.
// With `may_be_missing` (the state folders) it may be missing, but when it
// is there it must be the daemon's own, writable by no one else.
void CheckFolder(Report* report, const std::string& what,
                 const std::string& path, bool may_be_missing) {
  const std::string check = what + " " + path;
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link and the S_ISLNK test below could
  // never be true.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means that the folder is not there yet. Another error, such as a parent folder
    // that may not be searched, is a failure even for a state folder.
    if (may_be_missing && errno == ENOENT) {
      report->Warn(check,
                   "not there yet: the first command creates it "
                   "(mode 0700)");
    } else {
      report->Fail(check, "missing (" + Errno() +
                              "): create it, writable "
                              "by the daemon's user");
    }
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    report->Fail(check,
                 "is a link: replace it with a real folder (a link "
                 "could send the files elsewhere)");
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    report->Fail(check, "not a folder: replace it with one");
    return;
  }
  // Creating a file in a folder takes both write and search permission, hence the two flags.
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    report->Fail(check, "not writable (" + Errno() +
                            "): let the daemon's user write it");
    return;
  }
  // The commands refuse a state folder that others could write.
  if (may_be_missing && ((st.st_uid != ::geteuid() && st.st_uid != 0) ||
                         (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    // Root is accepted as owner besides the effective user. A folder of mode 0770 fails through
    // its group write bit even when the owner is right, while 0755 passes, since reading by others
    // is not tested here.
    report->Fail(check,
                 "can be written by others than the daemon's user: chown it "
                 "to that user and chmod 0700 it");
    return;
  }
  report->Ok(check, "a folder, writable");
}

// The policy folder must exist, so it is checked with false; the state folders may be missing and
// get the stricter ownership test in return.
void CheckStateFolders(Report* report) {
  CheckFolder(report, "policy folder", TarvexPath("/var/tarvex/userconf"),
              false);
  const std::string state = txstate::StateDir();
  struct stat st;
  // Looked up separately because CheckFolder returns nothing. The subfolders are visited only when
  // the state folder is a real folder, so a fresh install gets one warning and not three, and a
  // link is not followed.
  bool there = ::lstat(state.c_str(), &st) == 0;
  CheckFolder(report, "state folder", state, true);
  if (there && S_ISDIR(st.st_mode)) {
    for (const std::string& sub : {txstate::JournalDir(), txstate::LockDir()}) {
      CheckFolder(report, "state folder", sub, true);
    }
  }
}

// Tells a missing helper from one that cannot be run, because the remedies differ: install the
// tools, or restore the execute bit.
void CheckHelpers(Report* report) {
  for (const char* program : {"/usr/bin/tarvexmsg", "/usr/bin/tarvex/l7rule"}) {
    const std::string path = TarvexPath(program);
    const std::string check = "helper " + path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      report->Fail(check, "missing (" + Errno() +
                              "): it is part of the gateway; install the "
                              "gateway's tools, or the proxies and the "
                              "layer-7 schedule are not told of logins");
    } else if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
      report->Fail(check,
                   "not an executable file: chmod +x it, or "
                   "reinstall the gateway's tools");
    } else {
      report->Ok(check, "present and executable");
    }
  }
}


// The backend that `program --version` names ("nf_tables", "legacy"), or ""
// with *version holding what it printed.
std::string Backend(const std::string& program, std::string* version) {
  // Output falls back to stderr when stdout is empty, so the warning in CheckIptables can quote
  // what the program said.
  tarvexd::ProgramResult r = tarvexd::RunProgram({program, "--version"}, {});
  std::string out = r.out.empty() ? r.err : r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  *version = out;
  // The last pair of parentheses is taken: "iptables v1.8.7 (nf_tables)" gives "nf_tables". A
  // failed run or a text without an opening parenthesis gives an empty result.
  size_t open = out.rfind('(');
  size_t close = out.rfind(')');
  if (r.status != 0 || open == std::string::npos || close < open) return "";
  return out.substr(open + 1, close - open - 1);
}

// Checks both programs on their own first and then against each other; backends keeps an empty
// string for a program that was not found or did not name its backend.
void CheckIptables(Report* report) {
  std::string backends[2];
  const char* programs[2] = {"iptables", "iptables-restore"};
  for (int i = 0; i < 2; ++i) {
    const std::string path = tarvexd::FindExecutable(programs[i]);
    const std::string check = programs[i];
    if (path.empty()) {
      report->Fail(check,
                   "not found on PATH: install iptables (PATH needs "
                   "/usr/sbin)");
      continue;
    }
    std::string version;
    backends[i] = Backend(path, &version);
    if (backends[i].empty()) {
      report->Warn(check,
                   path + " does not name its backend (" + version + ")");
    } else {
      report->Ok(check, path + ", " + version);
    }
  }
  // Compared only when both backends are known, so an unknown one does not add a second finding
  // about a mismatch.
  if (!backends[0].empty() && !backends[1].empty() &&
      backends[0] != backends[1]) {
    report->Fail("iptables backends",
                 "iptables uses " + backends[0] + " but iptables-restore " +
                     backends[1] +
                     ": the executor's rules and iptables "
                     "-L would disagree; point both at one backend "
                     "(update-alternatives --config iptables)");
  }
}

// Formats seconds east of UTC. The sign is printed on its own and labs keeps the remainder
// positive: -12600 seconds are -210 minutes and give UTC-03:30.
std::string Offset(long seconds) {
  char text[48];
  long minutes = seconds / 60;
  std::snprintf(text, sizeof text, "UTC%c%02ld:%02ld", minutes < 0 ? '-' : '+',
                std::labs(minutes) / 60, std::labs(minutes) % 60);
  return text;
}

void CheckTimeZone(Report* report) {
  struct timeval tv;
  struct timezone tz;
  if (gettimeofday(&tv, &tz) != 0) {
    report->Warn("time zone", "cannot read the kernel's zone: " + Errno());
    return;
  }
  std::time_t now = tv.tv_sec;
  std::tm local;
  localtime_r(&now, &local);
  // tz_minuteswest counts minutes west of UTC while tm_gmtoff counts seconds east, so both sign
  // and unit change: -60 minutes west becomes 3600, the value of tm_gmtoff one hour east.
  long kernel = -60L * tz.tz_minuteswest;
  long here = local.tm_gmtoff;
  if (kernel == here) {
    report->Ok("time zone", "the kernel's zone is the local one (" +
                                Offset(here) +
                                "): time windows follow the "
                                "local clock");
  } else {
    report->Warn("time zone",
                 "the kernel's zone is " + Offset(kernel) + ", the local one " +
                     Offset(here) +
                     ": time windows (--kerneltz) follow the kernel's; set "
                     "it at boot (hwclock --systz) or set the windows in " +
                     Offset(kernel));
  }
}

void PrintText(const Report& report) {
  for (const Finding& f : report.findings()) {
    std::printf("%-4s %s: %s\n", Word(f.status), f.check.c_str(),
                f.detail.c_str());
  }
  std::printf("check: %d ok, %d warnings, %d failures\n",
              report.Count(Status::kOk), report.Count(Status::kWarn),
              report.Count(Status::kFail));
}

// Prints one object holding the overall result and the list of checks. A single failure outranks
// any number of warnings, in line with the exit status of RunCheck.
void PrintJson(const Report& report) {
  const char* result = report.Count(Status::kFail) > 0   ? "fail"
                       : report.Count(Status::kWarn) > 0 ? "warn"
                                                         : "ok";
  std::printf("{\"result\": \"%s\", \"checks\": [", result);
  bool first = true;
  for (const Finding& f : report.findings()) {
    std::string status = Word(f.status);
    // The cast matters: tolower is defined only for unsigned char values and EOF.
    for (char& c : status) c = char(std::tolower((unsigned char)c));
    // The separator goes before each finding but the first, as JSON allows no trailing comma.
    // Check and detail pass through JsonString because paths and error texts may hold quotes or
    // backslashes.
    std::printf("%s\n  {\"status\": \"%s\", \"check\": %s, \"detail\": %s}",
                first ? "" : ",", status.c_str(), JsonString(f.check).c_str(),
                JsonString(f.detail).c_str());
    first = false;
  }
  std::printf("\n]}\n");
}

// The next SQL word of `sql` from *pos (letters, digits, '_', '$', or a
// backquoted name without its quotes); "" at the end.
std::string NextWord(const std::string& sql, size_t* pos) {
  size_t i = *pos;
  while (i < sql.size()) {
    // A comment is skipped up to its newline, so words inside it cannot be taken for statements.
    // Spaces, commas and other characters that start no word are dropped one by one.
    if (sql.compare(i, 2, "--") == 0) {
      i = sql.find('\n', i);
      if (i == std::string::npos) i = sql.size();
    } else if (std::isalnum((unsigned char)sql[i]) || sql[i] == '_' ||
               sql[i] == '`' || sql[i] == ';' || sql[i] == '(') {
      break;
    } else {
      ++i;
    }
  }
  if (i >= sql.size()) {
    *pos = i;
    return "";
  }
  std::string word;
  if (sql[i] == '`') {
    size_t end = sql.find('`', i + 1);
    // An unclosed backquote takes the rest of the text. The position then ends up one past the
    // size, which the next call treats as the end.
    if (end == std::string::npos) end = sql.size();
    word = sql.substr(i + 1, end - i - 1);
    *pos = end + 1;
    return word;
  }
  // These two are words of their own because ParseIndexNames needs them: the semicolon ends an
  // ALTER TABLE statement, and the parenthesis shows that an index was given no name.
  if (sql[i] == ';' || sql[i] == '(') {
    *pos = i + 1;
    return std::string(1, sql[i]);
  }
  while (i < sql.size() && (std::isalnum((unsigned char)sql[i]) ||
                            sql[i] == '_' || sql[i] == '$')) {
    word.push_back(sql[i++]);
  }
  *pos = i;
  return word;
}

std::string Upper(std::string word) {
  for (char& c : word) c = char(std::toupper((unsigned char)c));
  return word;
}

}  // namespace

// Splits the text into words first and then matches keywords by position, so line breaks and
// spacing play no part.
std::vector<std::pair<std::string, std::string>> ParseIndexNames(
    const std::string& sql) {
  std::vector<std::string> words;
  size_t pos = 0;
  for (std::string w = NextWord(sql, &pos); !w.empty();
       w = NextWord(sql, &pos)) {
    words.push_back(w);
  }
  std::vector<std::pair<std::string, std::string>> found;
  // Tests the bound before the word, so the callers may look ahead past the last word. The keyword
  // must be given in upper case, since only the word is converted.
  auto is = [&words](size_t i, const char* keyword) {
    return i < words.size() && Upper(words[i]) == keyword;
  };
  // Returns the position after the three words when all of them are there, otherwise the position
  // unchanged.
  auto skip_if_not_exists = [&](size_t i) {
    return is(i, "IF") && is(i + 1, "NOT") && is(i + 2, "EXISTS") ? i + 3 : i;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    if (is(i, "CREATE")) {
      size_t j = i + 1;
      if (is(j, "UNIQUE")) ++j;
      if (!is(j, "INDEX")) continue;
      j = skip_if_not_exists(j + 1);
      // "CREATE UNIQUE INDEX a ON t (x)" reaches this line with j at "a", so "ON" is at j + 1 and
      // the table at j + 2, which gives the pair (t, a).
      if (j + 2 < words.size() && is(j + 1, "ON")) {
        found.push_back({words[j + 2], words[j]});
      }
    } else if (is(i, "ALTER") && is(i + 1, "TABLE") && i + 2 < words.size()) {
      const std::string table = words[i + 2];
      // Every ADD [UNIQUE] INDEX|KEY up to the end of the statement.
      for (size_t j = i + 3; j < words.size() && words[j] != ";"; ++j) {
        if (!is(j, "ADD")) continue;
        size_t k = j + 1;
        if (is(k, "UNIQUE")) ++k;
        // Other additions, such as ADD COLUMN or ADD PRIMARY KEY, have a different word here and
        // are passed over.
        if (!is(k, "INDEX") && !is(k, "KEY")) continue;
        k = skip_if_not_exists(k + 1);
        // "ADD KEY (x)" has a parenthesis where the name would be; without a name there is nothing
        // to compare, so it is left out.
        if (k < words.size() && words[k] != "(") {
          found.push_back({table, words[k]});
        }
      }
    }
  }
  return found;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not count as negative and fall under the control
  // character test; UTF-8 text passes through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out.push_back(char(c));
    }
  }
  return out + "\"";
}

// Gathers all findings before printing, because the JSON result comes ahead of the list. Returns 2
// for an unknown argument, 1 when something failed and 0 otherwise; warnings alone leave it at 0.
int RunCheck(const std::vector<std::string>& args) {
  bool json = false;
  bool policy = false;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg == "--policy") {
      policy = true;
    } else {
      std::fprintf(stderr, "usage: txhost check [--policy] [--json]\n");
      return 2;
    }
  }
  Report report;
  // With --policy the module's findings stand alone: the usual checks below are not run.
  if (policy) {
    CheckPolicyModule(&report, ExeDir());
    if (json) {
      PrintJson(report);
    } else {
      PrintText(report);
    }
    return report.Count(Status::kFail) > 0 ? 1 : 0;
  }
  CheckSettings(&report);
  CheckDatabase(&report, ExeDir());
  CheckChains(&report);
  CheckStateFolders(&report);
  CheckOwnSettings(&report);
  CheckJournals(&report);
  CheckHelpers(&report);
  CheckIptables(&report);
  CheckTimeZone(&report);
  CheckCutConnections(&report);
  if (json) {
    PrintJson(report);
  } else {
    PrintText(report);
  }
  return report.Count(Status::kFail) > 0 ? 1 : 0;
}

}  // namespace txops
