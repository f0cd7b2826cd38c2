/*
 * Sets up what a benchmark runs against: a database on a MariaDB server, a temporary directory
 * tree, and SQL and argument texts for the policies. BenchRoot::Create writes the socket and name
 * of a BenchDatabase into its settings file, so the database has to be created first. Both Create
 * functions build their object early, so that a failed later step returns nullptr and the
 * destructor clears what was already made. The policy functions touch no server; they return
 * statements joined by semicolons, in a form that BenchDatabase::Exec can run in one call.
 */
#include "bench/fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/bench_util.h"

namespace bench {

namespace fs = std::filesystem;

std::unique_ptr<BenchDatabase> BenchDatabase::Create(
    const std::string& socket, const std::string& schema_path,
    std::string* why, const std::string& tag) {
  std::ifstream schema_file(schema_path);
  std::stringstream schema;
  schema << schema_file.rdbuf();
  // Two cases are caught here: a file that cannot be opened leaves schema_file failed, while an
  // empty one opens well and shows only in the empty text.
  if (!schema_file || schema.str().empty()) {
    *why = "cannot read the schema " + schema_path;
    return nullptr;
  }
  std::unique_ptr<BenchDatabase> db(new BenchDatabase);
  db->socket_ = socket;
  db->conn_ = mysql_init(nullptr);
  if (db->conn_ == nullptr) {
    *why = "mysql_init failed";
    return nullptr;
  }
  // Options take effect at connect time, so this has to stand between mysql_init and
  // mysql_real_connect.
  mysql_options(db->conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No default database is named because it does not exist yet. CLIENT_MULTI_STATEMENTS is what
  // lets Exec send the whole schema, or a whole policy, as one string.
  if (mysql_real_connect(db->conn_, "localhost", "root", nullptr, nullptr, 0,
                         socket.c_str(), CLIENT_MULTI_STATEMENTS) == nullptr) {
    *why = "cannot connect as root to the MariaDB server at " + socket + ": " +
           mysql_error(db->conn_) +
           " (scripts/bench starts a private server and sets "
           "TX_MYSQL_SOCKET)";
    return nullptr;
  }
  std::string name = "txbench_" + std::to_string(getpid());
  if (!tag.empty()) name += "_" + tag;
  if (!db->Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4", why)) {
    return nullptr;
  }
  // Set only after CREATE DATABASE succeeded: if the name was already taken, name_ stays empty and
  // the destructor leaves that other database alone.
  db->name_ = name;  // from here on the destructor drops it
  if (mysql_select_db(db->conn_, name.c_str()) != 0) {
    *why = std::string("cannot select the database: ") + mysql_error(db->conn_);
    return nullptr;
  }
  if (!db->Exec(schema.str(), why)) return nullptr;
  return db;
}

// Also runs for a half-built object from Create. A handle that never connected is still closed,
// which frees it, and without a name nothing is dropped. A failed drop can only be reported, as a
// destructor has no result.
BenchDatabase::~BenchDatabase() {
  if (conn_ == nullptr) return;
  if (!name_.empty()) {
    std::string why;
    if (!Exec("DROP DATABASE `" + name_ + "`", &why)) {
      std::fprintf(stderr, "bench: cannot drop database %s: %s\n",
                   name_.c_str(), why.c_str());
    }
  }
  mysql_close(conn_);
}

// The first statement's error comes from mysql_real_query, those of later ones from
// mysql_next_result. Statements before the failing one have already run and are not undone here.
bool BenchDatabase::Exec(const std::string& sql, std::string* why) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    *why = mysql_error(conn_);
    return false;
  }
  // Every result has to be taken before the connection accepts another command; leaving one behind
  // would make the next call fail as out of sync.
  while (true) {
    MYSQL_RES* result = mysql_store_result(conn_);
    if (result != nullptr) {
      // A null result is normal for a statement such as INSERT, which has no columns. With a
      // nonzero field count there should have been rows, so fetching them failed.
      mysql_free_result(result);
    } else if (mysql_field_count(conn_) != 0) {
      *why = mysql_error(conn_);
      return false;
    }
    int next = mysql_next_result(conn_);
    if (next == -1) return true;
    if (next > 0) {
      *why = mysql_error(conn_);
      return false;
    }
  }
}

// Takes a single result, so sql must hold one statement; results of further ones would stay
// pending on the connection. A statement without a result set succeeds and leaves *rows as it was.
bool BenchDatabase::Query(const std::string& sql,
                          std::vector<std::vector<std::string>>* rows,
                          std::string* why) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    *why = mysql_error(conn_);
    return false;
  }
  MYSQL_RES* result = mysql_store_result(conn_);
  if (result == nullptr) {
    if (mysql_field_count(conn_) == 0) return true;
    *why = mysql_error(conn_);
    return false;
  }
  const unsigned fields = mysql_num_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    // The lengths belong to the row just fetched and must be read again for each one. They keep
    // values with embedded zero bytes whole.
    const unsigned long* lengths = mysql_fetch_lengths(result);
    std::vector<std::string> values;
    for (unsigned i = 0; i < fields; ++i) {
      values.emplace_back(row[i] != nullptr ? row[i] : "",
                          row[i] != nullptr ? lengths[i] : 0);
    }
    rows->push_back(std::move(values));
  }
  mysql_free_result(result);
  return true;
}

std::unique_ptr<BenchRoot> BenchRoot::Create(const BenchDatabase& db,
                                             std::string* why) {
  // A writable array, since mkdtemp replaces the X's in place with the name it chose.
  char pattern[] = "/tmp/tx_bench_root.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *why = std::string("cannot make a temporary directory: ") +
           std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<BenchRoot> root(new BenchRoot);
  root->path_ = pattern;
  const char kStub[] = "#!/bin/sh\nexit 0\n";
  // The chain stops at the first failed Write, so *why keeps that one's message. The .keep file is
  // there for its side effect: Write makes the parent directory.
  bool ok =
      root->Write("/var/tarvex/mysql/settings",
                  "SOCKET=" + db.socket() + "\nDBNAME=" + db.name() +
                      "\nUSERNAME=root\n",
                  0600, why) &&
      root->Write("/var/tarvex/userconf/.keep", "", 0644, why) &&
      root->Write("/var/tarvex/pf/settings", "ENABLE=off\n", 0644, why) &&
      root->Write("/var/tarvex/halvorane/settings", "ENABLE=off\n", 0644,
                  why) &&
      root->Write("/var/tarvex/proxy/settings",
                  "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n", 0644, why) &&
      root->Write("/usr/bin/tarvexmsg", kStub, 0755, why) &&
      root->Write("/usr/bin/tarvex/l7rule", kStub, 0755, why);
  if (!ok) return nullptr;
  return root;
}

BenchRoot::~BenchRoot() {
  // The error_code overload keeps a file system error from being thrown out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::string BenchRoot::Path(const std::string& absolute) const {
  // Joined as strings, so `absolute` needs its leading slash. The path operator / would drop the
  // root when its right side is absolute.
  return path_ + absolute;
}

bool BenchRoot::Write(const std::string& absolute, const std::string& content,
                      int mode, std::string* why) const {
  const std::string path = Path(absolute);
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  if (error) {
    *why = "cannot make the directory of " + path + ": " + error.message();
    return false;
  }
  if (!WriteText(path, content, why)) return false;
  // The mode is set after writing, so the umask has no say in the final permissions.
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    *why = "cannot chmod " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string LoginPolicySql(int users) {
  std::string sql =
      "INSERT INTO time_segment VALUES "
      "('1', 'worktime', '08:00-18:00', '1,2,3,4,5'), "
      "('2', 'weekend', '09:00-17:00', '0,6');";
  for (int i = 1; i <= 20; ++i) {
    const std::string group = Format("A%02d", i);
    const std::string ports = Format("P%02d", i);
    // Service 1 gets 80, 2 gets 1002, 3 gets the range 8000:8100, 4 gets 1004; every third service
    // has the range.
    const std::string port = i == 1       ? "80"
                             : i % 3 == 0 ? "8000:8100"
                                          : std::to_string(1000 + i);
    sql += Format("INSERT INTO service VALUES (%d, 'svc%02d');", i, i);
    sql += Format(
        "INSERT INTO service_policy VALUES (%d, 'ip', '%s'), "
        "(%d, 'port', '%s');",
        i, group.c_str(), i, ports.c_str());
    sql += Format(
        "INSERT INTO ip_segment VALUES ('%s', NULL, '0', ''), "
        "('%sa', '%s', '%s', '10.%d.0.0/16'), "
        "('%sb', '%s', '0', '172.16.%d.1-172.16.%d.200');",
        group.c_str(), group.c_str(), group.c_str(), i % 2 == 0 ? "1" : "0",
        100 + i, group.c_str(), group.c_str(), i, i);
    sql += Format(
        "INSERT INTO port_segment VALUES ('%s', NULL, 'tcp', NULL), "
        "('%sm', '%s', 'tcp', '%s');",
        ports.c_str(), ports.c_str(), ports.c_str(), port.c_str());
  }
  // Accounts and policies grow side by side as two multi-row INSERTs, joined at the end. With no
  // users both have an empty VALUES list, so that text is not runnable as it stands;
  // ScalePolicySql cuts this tail off.
  std::string accounts = "INSERT INTO account VALUES ";
  std::string policies =
      "INSERT INTO user_policy (user, service, time, action) VALUES ";
  for (int user = 1; user <= users; ++user) {
    const std::string name = Format("u%03d", user);
    if (user > 1) {
      accounts += ", ";
      policies += ", ";
    }
    accounts += "('" + name + "', 'on', 'on', '1')";
    for (int i = 1; i <= 20; ++i) {
      if (i > 1) policies += ", ";
      policies += Format("('%s', 'svc%02d', 'worktime,weekend', '%s')",
                         name.c_str(), i, i <= 10 ? "DROP" : "ACCEPT");
    }
  }
  return sql + accounts + ";" + policies + ";";
}

int ScaleRows(int number) {
  if (number == 1 || number % 50 == 0) return 14;
  // Gives 5 to 20, never more than the 20 services that exist. As 7 and 16 share no factor, 16
  // successive numbers would meet each count once: 2 gives 5 + 14 = 19, 3 gives 5 + 21 % 16 = 10.
  return 5 + number * 7 % 16;
}

std::string ScalePolicySql(int users) {
  // The login policy's time windows, services and groups, without its users.
  std::string sql = LoginPolicySql(0);
  // Relies on LoginPolicySql putting the account INSERT, and after it only the policy INSERT, at
  // the end with exactly this wording.
  sql = sql.substr(0, sql.find("INSERT INTO account"));
  std::string accounts = "INSERT INTO account VALUES ";
  std::string policies =
      "INSERT INTO user_policy (user, service, time, action) VALUES ";
  for (int user = 1; user <= users; ++user) {
    const std::string name = Format("u%04d", user);
    if (user > 1) {
      accounts += ", ";
      policies += ", ";
    }
    accounts += "('" + name + "', 'on', 'on', '1')";
    for (int i = 1; i <= ScaleRows(user); ++i) {
      if (i > 1) policies += ", ";
      // The actions alternate so that even a user with 5 rows has both, 3 DROP and 2 ACCEPT; the
      // split at service 10 would give such a user DROP alone.
      policies += Format("('%s', 'svc%02d', 'worktime,weekend', '%s')",
                         name.c_str(), i, i % 2 == 1 ? "DROP" : "ACCEPT");
    }
  }
  return sql + accounts + ";" + policies + ";";
}

std::vector<std::string> ScaleArgs(int number) {
  std::vector<std::string> args = LoginArgs(number);
  // Replaces the value after "-u", because scale accounts have four digits. Address and MAC stay
  // those of LoginArgs.
  args[1] = Format("u%04d", number);
  return args;
}

std::vector<std::string> LoginArgs(int number) {
  return {"-u",
          Format("u%03d", number),
          "-p",
          Format("10.200.%d.%d", number / 250, number % 250 + 1),
          "-m",
          Format("02:00:00:00:%02x:%02x", (number >> 8) & 0xff, number & 0xff)};
}

std::string StaticFilterSql(int rows, int windows) {
  std::string sql;
  for (int w = 1; w <= windows; ++w) {
    // Starts run from 06:00 to 17:00 and ends from 12:30 to 23:30, so no window crosses midnight.
    // Window 1 is 07:00-13:30 on days 0,6. From w13 on, hours and days repeat under new ids.
    sql += Format(
        "INSERT INTO time_segment VALUES ('w%d', 'window%d', "
        "'%02d:00-%02d:30', '%s');",
        w, w, w % 12 + 6, w % 12 + 12, w % 2 == 0 ? "1,2,3,4,5" : "0,6");
  }
  sql +=
      "INSERT INTO ip_filter (fid, active, protocol, sip, sport, dip, dport, "
      "action, time, ifLog) VALUES ";
  for (int row = 0; row < rows; ++row) {
    // Row 0 gives a = 0, b = 1 and row 250 gives a = 1, b = 1; the pair repeats after 62500 rows.
    // With a at most 249, the a + 1 below is still a valid address byte.
    const int a = row / 250 % 250, b = row % 250 + 1;
    // The time window of the row: the shape's own, or with `windows` one
    // of them on every odd row.
    std::string time = row % 4 == 1 ? "1" : "";
    if (windows > 0) {
      // Halving the odd row number walks through the windows in turn: with three of them, rows 1,
      // 3, 5, 7 get w1, w2, w3, w1.
      time = row % 2 == 1 ? Format("w%d", row / 2 % windows + 1) : "";
    }
    // Points into `time`, which must not change until the values are formatted.
    const char* t = time.c_str();
    std::string values;
    // The line counts multiply sources, destinations and port matches, doubled when logged: 1 x 2
    // x 1 x 2 = 4 for the first shape. Changing a shape means changing kStaticLinesPerFourRows,
    // the sum 4 + 6 + 4 + 6.
    switch (row % 4) {
      case 0:  // one source, two destinations, a port list, logged: 4 lines
        values = Format(
            "'tcp', '192.168.%d.%d', '', '10.1.%d.1,10.1.%d.2', '80,443', "
            "'ACCEPT', '%s', 'on'",
            a, b, b, b, t);
        break;
      case 1:  // three destinations (a time window), logged: 6 lines
        values = Format(
            "'tcp', '192.168.%d.%d', '', '10.2.%d.1,10.2.%d.2,10.2.%d.3', "
            "'80,443', 'DROP', '%s', 'on'",
            a, b, b, b, b, t);
        break;
      case 2:  // two sources, two destinations, not logged: 4 lines
        values = Format(
            "'udp', '192.168.%d.%d,192.168.%d.%d', '', "
            "'10.3.%d.1,10.3.%d.2', '53', 'ACCEPT', '%s', 'off'",
            a, b, a + 1, b, b, b, t);
        break;
      default:  // a source range, a port and two port ranges, logged: 6
        values = Format(
            "'tcp', '192.168.%d.10-192.168.%d.20', '', '10.4.%d.0/24', "
            "'22,8000-8080,9000-9100', 'DROP', '%s', 'on'",
            a, a, b, t);
        break;
    }
    if (row > 0) sql += ", ";
    sql += Format("(%d, 'on', ", row + 1) + values + ")";
  }
  return sql + ";";
}

}  // namespace bench
