// txhost check: the operator's self-check after installing and at boot. One
// line per check, "ok", "WARN" or "FAIL" with what was found and what to
// do; exit 0 only when nothing fails.
#include "tarvexd/txhost_check.h"

#include <mysql.h>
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
#include "host/journal.h"
#include "host/tarvex_root.h"
#include "tarvexd/process.h"
#include "tarvexd/txhost_gateway.h"
#include "tarvexd/txhost_operator.h"

namespace txops {

namespace {

// Only kFail changes the exit code. kWarn shows in the counts and turns the JSON result from "ok"
// to "warn".
enum class Status { kOk, kWarn, kFail };

struct Finding {
  Status status;
  std::string check;   // what was checked, with the resolved path
  std::string detail;  // what was found and, unless ok, what to do
};

// Collects findings in the order in which the checks add them. The printers read them once all
// checks have run, so a check reports a problem and returns instead of printing or ending the
// program.
class Report {
 public:
  void Add(Status status, std::string check, std::string detail) {
    findings_.push_back({status, std::move(check), std::move(detail)});
  }
  void Ok(std::string check, std::string detail) {
    Add(Status::kOk, std::move(check), std::move(detail));
  }
  void Warn(std::string check, std::string detail) {
    Add(Status::kWarn, std::move(check), std::move(detail));
  }
  void Fail(std::string check, std::string detail) {
    Add(Status::kFail, std::move(check), std::move(detail));
  }
  int Count(Status status) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const Finding& f : findings_) n += f.status == status;
    return n;
  }
  const std::vector<Finding>& findings() const { return findings_; }

 private:
  std::vector<Finding> findings_;
};

// Both outputs use these words: the text as they stand, the JSON in lower case. A change here
// changes what scripts read.
const char* Word(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kWarn:
      return "WARN";
    case Status::kFail:
      return "FAIL";
  }
  return "?";
}

// Must be called right after the failed call, before anything else can set errno. The checks build
// their path and name strings first for that reason.
std::string Errno() { return std::strerror(errno); }

// The settings files of the gateway that the commands read.
const char* const kSettingsFiles[] = {
    "/var/tarvex/mysql/settings",   "/var/tarvex/pf/settings",
    "/var/tarvex/halvorane/settings", "/var/tarvex/proxy/settings",
    "/var/tarvex/p3scan/settings",  "/var/tarvex/sipproxy/settings",
    "/var/tarvex/ethernet/settings", "/var/tarvex/traffic/match",
};

// Gives one finding per file: the first test that fails decides and moves on to the next file.
// stat follows links, so a link to a regular file passes.
void CheckSettings(Report* report) {
  for (const char* file : kSettingsFiles) {
    const std::string path = TarvexPath(file);
    const std::string check = "settings " + path;
    struct stat st;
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
    // access answers for the real user of this process, so the result holds for whoever runs the
    // check.
    if (::access(path.c_str(), R_OK) != 0) {
      report->Fail(check, "not readable (" + Errno() +
                              "): let the daemon's user read it");
      continue;
    }
    // Compared by the name in the list, not by `path`, which is already resolved. The mask 077
    // picks the group and other bits: 0640 leaves 040 and warns, 0600 leaves 0.
    if (std::strcmp(file, "/var/tarvex/mysql/settings") == 0 &&
        (st.st_mode & 077) != 0) {
      report->Warn(check, "readable by others than its owner, and it holds "
                          "the database password: chmod 0600 it");
      continue;
    }
    report->Ok(check, "present and readable");
  }
}

// With this deleter the connection is closed on each of the early returns of CheckDatabase.
struct MysqlCloser {
  void operator()(MYSQL* conn) const { mysql_close(conn); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};

// The rows of `sql` on `conn`, first column only; nullopt on failure.
std::optional<std::vector<std::vector<std::string>>> Rows(MYSQL* conn,
                                                          const char* sql) {
  if (mysql_query(conn, sql) != 0) return std::nullopt;
  // Fetches the whole result at once, which leaves the connection free for the next query. Null
  // means an error or a statement without rows to return; both count as failure here.
  std::unique_ptr<MYSQL_RES, ResultFreer> res(mysql_store_result(conn));
  if (!res) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  unsigned fields = mysql_num_fields(res.get());
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    // All columns are kept: the index query below needs the first two. An SQL NULL becomes an
    // empty string.
    std::vector<std::string> values;
    for (unsigned i = 0; i < fields; ++i) {
      values.push_back(row[i] != nullptr ? row[i] : "");
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

unsigned Number(const std::string& text, unsigned fallback) {
  // strtoul itself would accept leading blanks and a sign, and would turn "-1" into a huge value;
  // asking for a digit first rules that out.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
    return fallback;
  }
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // The whole text must be a number: "30" gives 30, while "30s" gives the fallback. So does
  // 4294967296 where long has 64 bits, as it doesn't fit an unsigned.
  return *end == '\0' && value <= UINT_MAX ? unsigned(value) : fallback;
}

// Where sql/indexes.sql stands: beside the installed schema, or in the
// source tree of a build.
std::string IndexesFile(const std::string& exe_dir) {
  std::vector<std::string> candidates;
#ifdef TX_DATA_FROM_BINDIR
  if (!exe_dir.empty()) {
    // exe_dir ends in a slash, or is empty and skipped. lexically_normal resolves ".." in the text
    // alone, so the path also reads well in a message when the file isn't there.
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
  // With no readable candidate the first one is returned all the same, so that the warning can
  // name the place where the file was looked for.
  return candidates.empty() ? "" : candidates.front();
}

std::string ExeDir() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  // readlink writes no NUL at the end, so the length has to come from its return value.
  std::string path(buf.data(), size_t(n));
  // Keeps the last slash: "/usr/bin/txhost" gives "/usr/bin/".
  return path.substr(0, path.rfind('/') + 1);
}

const char* const kTables[] = {
    "account",      "user_policy", "service",   "service_policy",
    "ip_segment",   "port_segment", "L7_segment", "time_segment",
    "ip_filter",    "l7rule",
};

// Works in stages, each needing the one before: connect, list the tables, compare the indexes. A
// failed connection or table listing ends the check, while missing tables still let the indexes be
// compared. Index problems are warnings, since they cost speed and not correctness.
void CheckDatabase(Report* report) {
  ConfigVAR config("/var/tarvex/mysql/settings", "=");
  // An empty setting counts like an absent one and gives the fallback. PASSWORD and SOCKET are
  // read directly because empty has its own meaning for them.
  auto value = [&config](const char* key, const char* fallback) {
    std::string v = config[key];
    return v.empty() ? std::string(fallback) : v;
  };
  const std::string address = value("ADDRESS", "localhost");
  const std::string user = value("USERNAME", "root");
  const std::string password = config["PASSWORD"];
  const std::string dbname = value("DBNAME", "TARVEX");
  const std::string socket = config["SOCKET"];
  // 0 leaves the choice of port to the client library and is then left out of the check's name.
  unsigned port = Number(config["PORT"], 0);
  unsigned connect_timeout = Number(config["CONNECT_TIMEOUT"], 5);
  unsigned read_timeout = Number(config["READ_TIMEOUT"], 30);

  // Names the server as it was configured, without the password, so that a failure shows which
  // settings were used.
  std::string where = user + "@" + address;
  if (!socket.empty()) where += " socket " + socket;
  if (port != 0) where += " port " + std::to_string(port);
  const std::string check = "database " + dbname + " on " + where;

  std::unique_ptr<MYSQL, MysqlCloser> conn(mysql_init(nullptr));
  if (!conn) {
    report->Fail(check, "the client library could not allocate a handle");
    return;
  }
  // The options must be set before mysql_real_connect to have an effect. They keep a silent server
  // from holding up the check without end.
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(conn.get(), MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  // An empty socket setting is passed as null, which selects the library's default; an empty
  // string would be taken as a path.
  if (mysql_real_connect(conn.get(), address.c_str(), user.c_str(),
                         password.empty() ? nullptr : password.c_str(),
                         dbname.c_str(), port,
                         socket.empty() ? nullptr : socket.c_str(),
                         0) == nullptr) {
    report->Fail(check, std::string("cannot connect: ") +
                            mysql_error(conn.get()) +
                            "; fix " +
                            TarvexPath("/var/tarvex/mysql/settings") +
                            " or start the server");
    // A failed connection thus counts as two failures; the second tells the reader that nothing is
    // known about the tables.
    report->Fail("database tables", "not checked: no connection");
    return;
  }
  report->Ok(check, "connected");

  auto tables = Rows(conn.get(),
                     "SELECT table_name FROM information_schema.tables "
                     "WHERE table_schema = DATABASE()");
  if (!tables) {
    report->Fail("database tables", std::string("cannot list them: ") +
                                        mysql_error(conn.get()));
    return;
  }
  std::set<std::string> present;
  for (const auto& row : *tables) present.insert(row[0]);
  std::string missing;
  for (const char* table : kTables) {
    // Each name brings its own leading blank, so the message reads "missing: account service; load
    // ...".
    if (present.count(table) == 0) missing += std::string(" ") + table;
  }
  if (!missing.empty()) {
    report->Fail("database tables",
                 "missing:" + missing + "; load the schema (schema.sql) "
                 "into " + dbname);
  } else {
    // The number is plain text and has to change together with kTables.
    report->Ok("database tables", "all ten present");
  }

  const std::string indexes_file = IndexesFile(ExeDir());
  const std::string index_check = "database indexes";
  std::ifstream in(indexes_file);
  if (indexes_file.empty() || !in) {
    report->Warn(index_check, "no index file " + indexes_file +
                                  " to compare with: install indexes.sql");
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Pairs of table and index name, in that order; the query below selects its columns in the same
  // order so that the two can be compared.
  auto wanted = ParseIndexNames(text.str());
  // information_schema.statistics has a row for each column of an index, hence the DISTINCT.
  auto have = Rows(conn.get(),
                   "SELECT DISTINCT table_name, index_name FROM "
                   "information_schema.statistics WHERE table_schema = "
                   "DATABASE()");
  if (!have) {
    report->Warn(index_check, std::string("cannot list them: ") +
                                  mysql_error(conn.get()));
    return;
  }
  std::set<std::pair<std::string, std::string>> existing;
  for (const auto& row : *have) existing.insert({row[0], row[1]});
  std::string absent;
  for (const auto& [table, index] : wanted) {
    if (existing.count({table, index}) == 0) {
      absent += " " + table + "." + index;
    }
  }
  if (!absent.empty()) {
    report->Warn(index_check, "missing:" + absent + "; the commands work but "
                              "slowly on a large policy: load " +
                              indexes_file);
  } else {
    report->Ok(index_check, "the " + std::to_string(wanted.size()) +
                                " of " + indexes_file + " present");
  }
}

// Saves each table once and compares its chains with that one state. When saving fails there is a
// single failure for the table and no line for its chains.
void CheckChains(Report* report) {
  for (const char* table : {"filter", "mangle"}) {
    std::string error;
    std::optional<SavedTable> saved = SaveTable(table, &error);
    if (!saved) {
      report->Fail(std::string("chains of ") + table, error);
      continue;
    }
    for (const GatewayChain& c : GatewayChains()) {
      // The chains of other tables are left to their own pass.
      if (std::string(c.table) != table) continue;
      const std::string check =
          std::string("chain ") + table + " " + c.chain;
      bool exists = std::find(saved->chains.begin(), saved->chains.end(),
                              std::string(c.chain)) != saved->chains.end();
      int hooks = HookCount(*saved, c);
      const std::string from = std::string(" from ") + c.hook;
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
void CheckFolder(Report* report, const std::string& what,
                 const std::string& path, bool may_be_missing) {
  const std::string check = what + " " + path;
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link and the test for one below could
  // never succeed.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing entry is excused. Another error, such as no permission on a parent folder, is
    // a failure even when may_be_missing is set.
    if (may_be_missing && errno == ENOENT) {
      report->Warn(check, "not there yet: the first command creates it "
                          "(mode 0700)");
    } else {
      report->Fail(check, "missing (" + Errno() + "): create it, writable "
                          "by the daemon's user");
    }
    return;
  }
  // Asked before the folder test, which a link would fail too, but with advice that doesn't fit.
  if (S_ISLNK(st.st_mode)) {
    report->Fail(check, "is a link: replace it with a real folder (a link "
                        "could send the files elsewhere)");
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    report->Fail(check, "not a folder: replace it with one");
    return;
  }
  // Creating a file in a folder needs search permission as well as write permission.
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    report->Fail(check, "not writable (" + Errno() +
                            "): let the daemon's user write it");
    return;
  }
  report->Ok(check, "a folder, writable");
}

void CheckStateFolders(Report* report) {
  CheckFolder(report, "policy folder", TarvexPath("/var/tarvex/userconf"),
              false);
  const std::string state = txstate::StateDir();
  struct stat st;
  bool there = ::lstat(state.c_str(), &st) == 0;
  CheckFolder(report, "state folder", state, true);
  // The subfolders are looked at only inside a real state folder; otherwise one missing or
  // replaced folder would be reported three times.
  if (there && S_ISDIR(st.st_mode)) {
    for (const std::string& sub : {txstate::JournalDir(), txstate::LockDir()}) {
      CheckFolder(report, "state folder", sub, true);
    }
  }
}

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
      report->Fail(check, "not an executable file: chmod +x it, or "
                          "reinstall the gateway's tools");
    } else {
      report->Ok(check, "present and executable");
    }
  }
}

// Where `program` is found on PATH, or "".
std::string OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t pos = 0;
  // For "/sbin:/bin" the first round takes 0 to 5 and goes on at 6, the second takes 6 to 10 and
  // sets pos to 11, past the length of 10, which ends the loop.
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(pos, end - pos);
    pos = end + 1;
    // Empty entries, from an unset PATH or a doubled or trailing colon, are skipped and not read
    // as the current folder.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    struct stat st;
    // A folder can have the execute bit too, so the type is tested as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// The backend that `program --version` names ("nf_tables", "legacy"), or ""
// with *version holding what it printed.
std::string Backend(const std::string& program, std::string* version) {
  // The callers pass the full path, so the program asked is the one that was found. When standard
  // output is empty its error text is used, which gives the warning something to show.
  tarvexd::ProgramResult r = tarvexd::RunProgram({program, "--version"}, {});
  std::string out = r.out.empty() ? r.err : r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  *version = out;
  // The last pair of parentheses counts. In "iptables v1.8.9 (nf_tables)" they stand at 16 and 26,
  // so the 9 characters between them are returned.
  size_t open = out.rfind('(');
  size_t close = out.rfind(')');
  if (r.status != 0 || open == std::string::npos || close < open) return "";
  return out.substr(open + 1, close - open - 1);
}

void CheckIptables(Report* report) {
  // An entry stays empty when the program is missing or names no backend. The comparison at the
  // end is then skipped, as that program already has its own finding.
  std::string backends[2];
  const char* programs[2] = {"iptables", "iptables-restore"};
  for (int i = 0; i < 2; ++i) {
    const std::string path = OnPath(programs[i]);
    const std::string check = programs[i];
    if (path.empty()) {
      report->Fail(check, "not found on PATH: install iptables (PATH needs "
                          "/usr/sbin)");
      continue;
    }
    std::string version;
    backends[i] = Backend(path, &version);
    if (backends[i].empty()) {
      report->Warn(check, path + " does not name its backend (" + version +
                              ")");
    } else {
      report->Ok(check, path + ", " + version);
    }
  }
  if (!backends[0].empty() && !backends[1].empty() &&
      backends[0] != backends[1]) {
    report->Fail("iptables backends",
                 "iptables uses " + backends[0] + " but iptables-restore " +
                     backends[1] + ": the executor's rules and iptables "
                     "-L would disagree; point both at one backend "
                     "(update-alternatives --config iptables)");
  }
}

// Takes seconds east of UTC: 19800 gives "UTC+05:30" and -12600 gives "UTC-03:30". The sign is
// printed apart from the digits, so hours and minutes are both taken as absolute values.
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
  // The kernel counts minutes west of UTC, tm_gmtoff counts seconds east. A tz_minuteswest of -480
  // becomes 28800, eight hours ahead, and can be compared.
  long kernel = -60L * tz.tz_minuteswest;
  // This is the offset in force now, summer time included, so the check can turn to a warning when
  // the clocks change and the kernel's zone doesn't.
  long here = local.tm_gmtoff;
  if (kernel == here) {
    report->Ok("time zone", "the kernel's zone is the local one (" +
                                Offset(here) + "): time windows follow the "
                                "local clock");
  } else {
    report->Warn("time zone",
                 "the kernel's zone is " + Offset(kernel) +
                     ", the local one " + Offset(here) +
                     ": time windows (--kerneltz) follow the kernel's; set "
                     "it at boot (hwclock --systz) or set the windows in " +
                     Offset(kernel));
  }
}

void PrintText(const Report& report) {
  for (const Finding& f : report.findings()) {
    // Pads "ok" to the width of "WARN" and "FAIL" so that the check names line up.
    std::printf("%-4s %s: %s\n", Word(f.status), f.check.c_str(),
                f.detail.c_str());
  }
  std::printf("check: %d ok, %d warnings, %d failures\n",
              report.Count(Status::kOk), report.Count(Status::kWarn),
              report.Count(Status::kFail));
}

void PrintJson(const Report& report) {
  // The worst status decides: one failure gives "fail" whatever else was found.
  const char* result = report.Count(Status::kFail) > 0   ? "fail"
                       : report.Count(Status::kWarn) > 0 ? "warn"
                                                         : "ok";
  std::printf("{\"result\": \"%s\", \"checks\": [", result);
  bool first = true;
  for (const Finding& f : report.findings()) {
    std::string status = Word(f.status);
    // The cast keeps the argument in the range that tolower is defined for.
    for (char& c : status) c = char(std::tolower((unsigned char)c));
    // The comma goes before each entry but the first, so none is left over at the end. Status
    // words are fixed text; check and detail can hold paths and server messages and are escaped.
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
    // Tested before the character test, so that the words of a comment aren't read as SQL. find
    // stops at the line end, which the next round skips.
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
    // A name whose closing backquote is missing takes the rest of the text; *pos then lies beyond
    // the end and the next call returns "".
    if (end == std::string::npos) end = sql.size();
    word = sql.substr(i + 1, end - i - 1);
    *pos = end + 1;
    return word;
  }
  // These two are words of their own because ParseIndexNames needs them: ';' ends an ALTER
  // statement and '(' shows that an index has no name.
  if (sql[i] == ';' || sql[i] == '(') {
    *pos = i + 1;
    return std::string(1, sql[i]);
  }
  while (i < sql.size() &&
         (std::isalnum((unsigned char)sql[i]) || sql[i] == '_' ||
          sql[i] == '$')) {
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

// Cuts the text into words and looks for two patterns, CREATE INDEX and ALTER TABLE ... ADD INDEX.
// "CREATE UNIQUE INDEX a ON t (x)" gives the pair {t, a}. Keywords match in either case, names are
// kept as written, and statements of another form are passed over.
std::vector<std::pair<std::string, std::string>> ParseIndexNames(
    const std::string& sql) {
  std::vector<std::string> words;
  size_t pos = 0;
  for (std::string w = NextWord(sql, &pos); !w.empty();
       w = NextWord(sql, &pos)) {
    words.push_back(w);
  }
  std::vector<std::pair<std::string, std::string>> found;
  // An index past the end is simply no match, so the lookups ahead need no bounds test of their
  // own.
  auto is = [&words](size_t i, const char* keyword) {
    return i < words.size() && Upper(words[i]) == keyword;
  };
  auto skip_if_not_exists = [&](size_t i) {
    // Returns the index of the word after IF NOT EXISTS, or i itself when the three words aren't
    // there.
    return is(i, "IF") && is(i + 1, "NOT") && is(i + 2, "EXISTS") ? i + 3 : i;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    if (is(i, "CREATE")) {
      size_t j = i + 1;
      if (is(j, "UNIQUE")) ++j;
      if (!is(j, "INDEX")) continue;
      j = skip_if_not_exists(j + 1);
      if (j + 2 < words.size() && is(j + 1, "ON")) {
        found.push_back({words[j + 2], words[j]});
      }
    } else if (is(i, "ALTER") && is(i + 1, "TABLE") && i + 2 < words.size()) {
      const std::string table = words[i + 2];
      // Every ADD [UNIQUE] INDEX|KEY up to the end of the statement.
      for (size_t j = i + 3; j < words.size() && words[j] != ";"; ++j) {
        // One ALTER can add several: "ALTER TABLE t ADD INDEX a (x), ADD KEY b (y);" gives {t, a}
        // and {t, b}. An ADD of something else, such as a column, is passed over below.
        if (!is(j, "ADD")) continue;
        size_t k = j + 1;
        if (is(k, "UNIQUE")) ++k;
        if (!is(k, "INDEX") && !is(k, "KEY")) continue;
        k = skip_if_not_exists(k + 1);
        // An index without a name has its column list here; there is no name to compare with the
        // database, so it is left out.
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

// Refuses an unknown argument with 2 before a check runs. After that all seven checks run,
// whatever the earlier ones found, so one call shows the whole state. Warnings alone still give
// exit code 0.
int RunCheck(const std::vector<std::string>& args) {
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "usage: txhost check [--json]\n");
      return 2;
    }
  }
  Report report;
  CheckSettings(&report);
  CheckDatabase(&report);
  CheckChains(&report);
  CheckStateFolders(&report);
  CheckHelpers(&report);
  CheckIptables(&report);
  CheckTimeZone(&report);
  if (json) {
    PrintJson(report);
  } else {
    PrintText(report);
  }
  return report.Count(Status::kFail) > 0 ? 1 : 0;
}

}  // namespace txops
