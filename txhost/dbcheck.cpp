// The database part of txhost's operator commands, built as a module of
// its own (libtxhost_dbcheck.so) that txhost loads only for the commands
// that need the database: for check, the settings of
// /var/tarvex/mysql/settings, the connection, the ten tables and the
// indexes of indexes.sql; for purge, the deletion of l7rule rows.
#include <mysql.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "host/configvar.h"
#include "host/tarvex_root.h"
#include "plugin/status.h"
#include "txhost/check.h"
#include "txhost/dbcheck_policy.h"
#include "txhost/report.h"

namespace txops {
namespace {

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
  std::unique_ptr<MYSQL_RES, ResultFreer> res(mysql_store_result(conn));
  if (!res) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  unsigned fields = mysql_num_fields(res.get());
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    std::vector<std::string> values;
    for (unsigned i = 0; i < fields; ++i) {
      values.push_back(row[i] != nullptr ? row[i] : "");
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

unsigned Number(const std::string& text, unsigned fallback) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
    return fallback;
  }
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  return *end == '\0' && value <= UINT_MAX ? unsigned(value) : fallback;
}

const char* const kTables[] = {
    "account",    "user_policy",  "service",    "service_policy",
    "ip_segment", "port_segment", "L7_segment", "time_segment",
    "ip_filter",  "l7rule",
};

using Connection = std::unique_ptr<MYSQL, MysqlCloser>;

// A connection made with the settings of /var/tarvex/mysql/settings (under
// TARVEX_ROOT), as the plug-in makes it. *what names the database and where
// it is, *dbname the database; on failure nullptr, with *error saying why
// and what to do.
Connection Connect(std::string* what, std::string* dbname_out,
                   std::string* error) {
  ConfigVAR config("/var/tarvex/mysql/settings", "=");
  auto value = [&config](const char* key, const char* fallback) {
    std::string v = config[key];
    return v.empty() ? std::string(fallback) : v;
  };
  const std::string address = value("ADDRESS", "localhost");
  const std::string user = value("USERNAME", "root");
  const std::string password = config["PASSWORD"];
  const std::string dbname = value("DBNAME", "TARVEX");
  const std::string socket = config["SOCKET"];
  unsigned port = Number(config["PORT"], 0);
  unsigned connect_timeout = Number(config["CONNECT_TIMEOUT"], 5);
  unsigned read_timeout = Number(config["READ_TIMEOUT"], 30);
  unsigned write_timeout = Number(config["WRITE_TIMEOUT"], 30);

  std::string where = user + "@" + address;
  if (!socket.empty()) where += " socket " + socket;
  if (port != 0) where += " port " + std::to_string(port);
  *what = "database " + dbname + " on " + where;
  *dbname_out = dbname;

  Connection conn(mysql_init(nullptr));
  if (!conn) {
    *error = "the client library could not allocate a handle";
    return nullptr;
  }
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(conn.get(), MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_options(conn.get(), MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  if (mysql_real_connect(
          conn.get(), address.c_str(), user.c_str(),
          password.empty() ? nullptr : password.c_str(), dbname.c_str(), port,
          socket.empty() ? nullptr : socket.c_str(), 0) == nullptr) {
    *error = std::string("cannot connect: ") + mysql_error(conn.get()) +
             "; fix " + TarvexPath("/var/tarvex/mysql/settings") +
             " or start the server";
    return nullptr;
  }
  return conn;
}

void CheckDatabase(Report* report, const std::string& indexes_file) {
  std::string check;
  std::string dbname;
  std::string error;
  Connection conn = Connect(&check, &dbname, &error);
  if (!conn) {
    report->Fail(check, error);
    if (error.rfind("cannot connect", 0) == 0) {
      report->Fail("database tables", "not checked: no connection");
    }
    return;
  }
  report->Ok(check, "connected");

  auto tables = Rows(conn.get(),
                     "SELECT table_name FROM information_schema.tables "
                     "WHERE table_schema = DATABASE()");
  if (!tables) {
    report->Fail("database tables",
                 std::string("cannot list them: ") + mysql_error(conn.get()));
    return;
  }
  std::set<std::string> present;
  for (const auto& row : *tables) present.insert(row[0]);
  std::string missing;
  for (const char* table : kTables) {
    if (present.count(table) == 0) missing += std::string(" ") + table;
  }
  if (!missing.empty()) {
    report->Fail("database tables", "missing:" + missing +
                                        "; load the schema (schema.sql) "
                                        "into " +
                                        dbname);
  } else {
    report->Ok("database tables", "all ten present");
  }

  const std::string index_check = "database indexes";
  std::ifstream in(indexes_file);
  if (indexes_file.empty() || !in) {
    report->Warn(index_check, "no index file " + indexes_file +
                                  " to compare with: install indexes.sql");
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto wanted = ParseIndexNames(text.str());
  auto have = Rows(conn.get(),
                   "SELECT DISTINCT table_name, index_name FROM "
                   "information_schema.statistics WHERE table_schema = "
                   "DATABASE()");
  if (!have) {
    report->Warn(index_check,
                 std::string("cannot list them: ") + mysql_error(conn.get()));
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
    report->Warn(index_check, "missing:" + absent +
                                  "; the commands work but "
                                  "slowly on a large policy: load " +
                                  indexes_file);
  } else {
    report->Ok(index_check, "the " + std::to_string(wanted.size()) + " of " +
                                indexes_file + " present");
  }
}

// Deletes the l7rule rows whose userip is one of `addresses` (one
// statement in one transaction), or with `dry_run` counts them, into
// *rows. A failure leaves every row as it was.
::Status DeleteL7Rows(const std::vector<std::string>& addresses, bool dry_run,
                      long* rows) {
  std::string what;
  std::string dbname;
  std::string error;
  Connection conn = Connect(&what, &dbname, &error);
  if (!conn) return ::Status::Error(what + ": " + error);
  std::string list;
  for (const std::string& address : addresses) {
    std::vector<char> escaped(address.size() * 2 + 1);
    unsigned long n = mysql_real_escape_string(conn.get(), escaped.data(),
                                               address.data(), address.size());
    if (!list.empty()) list += ", ";
    list += '\'';
    list.append(escaped.data(), n);
    list += '\'';
  }
  *rows = 0;
  if (list.empty()) return ::Status();
  const std::string where = " FROM l7rule WHERE userip IN (" + list + ")";
  auto failed = [&](const std::string& statement) {
    return ::Status::Error(what + ": " + statement + ": " +
                           mysql_error(conn.get()) +
                           "; the l7rule rows are as they were");
  };
  if (dry_run) {
    auto counted = Rows(conn.get(), ("SELECT COUNT(*)" + where).c_str());
    if (!counted || counted->empty()) return failed("SELECT COUNT(*)" + where);
    *rows = std::atol((*counted)[0][0].c_str());
    return ::Status();
  }
  if (mysql_query(conn.get(), "START TRANSACTION") != 0) {
    return failed("START TRANSACTION");
  }
  const std::string statement = "DELETE" + where;
  if (mysql_query(conn.get(), statement.c_str()) != 0) {
    ::Status status = failed(statement);
    (void)mysql_query(conn.get(), "ROLLBACK");
    return status;
  }
  const long deleted = static_cast<long>(mysql_affected_rows(conn.get()));
  if (mysql_query(conn.get(), "COMMIT") != 0) return failed("COMMIT");
  *rows = deleted;
  return ::Status();
}

// The number of l7rule rows of each userip, by userip.
::Status CountL7Rows(std::vector<std::pair<std::string, long>>* rows) {
  std::string what;
  std::string dbname;
  std::string error;
  Connection conn = Connect(&what, &dbname, &error);
  if (!conn) return ::Status::Error(what + ": " + error);
  const char kCount[] =
      "SELECT userip, COUNT(*) FROM l7rule GROUP BY userip ORDER BY userip";
  auto counted = Rows(conn.get(), kCount);
  if (!counted) {
    return ::Status::Error(what + ": " + kCount + ": " +
                           mysql_error(conn.get()));
  }
  for (const auto& row : *counted) {
    rows->push_back({row[0], std::atol(row[1].c_str())});
  }
  return ::Status();
}

}  // namespace
}  // namespace txops

// Adds the database's findings to *report; `indexes_file` is the index
// file to compare with ("" when there is none).
extern "C" __attribute__((visibility("default"))) void txhost_check_database(
    txops::Report* report, const char* indexes_file) {
  txops::CheckDatabase(report, indexes_file);
}

// txops::CountL7Rows for txhost sessions: 0, or -1 with *error set.
extern "C" __attribute__((visibility("default"))) int txhost_count_l7rule(
    std::vector<std::pair<std::string, long>>* rows, std::string* error) {
  ::Status status = txops::CountL7Rows(rows);
  if (status.ok()) return 0;
  *error = status.reason();
  return -1;
}

// txops::DeleteL7Rows for txhost purge: 0, or -1 with *error set.
extern "C" __attribute__((visibility("default"))) int txhost_delete_l7rule(
    const std::vector<std::string>* addresses, int dry_run, long* rows,
    std::string* error) {
  ::Status status = txops::DeleteL7Rows(*addresses, dry_run != 0, rows);
  if (status.ok()) return 0;
  *error = status.reason();
  return -1;
}

// Adds the findings of check --policy to *report: the connection, then one
// finding per stored value that a command would refuse or that is a
// static negation (txhost/dbcheck_policy.h).
extern "C" __attribute__((visibility("default"))) void txhost_check_policy(
    txops::Report* report) {
  std::string check;
  std::string dbname;
  std::string error;
  txops::Connection conn = txops::Connect(&check, &dbname, &error);
  if (conn) {
    report->Ok(check, "connected");
    txops::CheckPolicy(report, conn.get());
  } else {
    report->Fail(check, error);
  }
  txops::CheckPolicySettings(report);
}
