// The database part of txhost check, built as a module of its own
// (libtxhost_dbcheck.so) that txhost loads for the check only: the
// settings of /var/tarvex/mysql/settings, the connection, the ten tables,
// and the indexes of indexes.sql.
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

// The connection of /var/tarvex/mysql/settings, reported as "database ..."
// (ok or FAIL); null when there is none.
Connection Connect(Report* report) {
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

  std::string where = user + "@" + address;
  if (!socket.empty()) where += " socket " + socket;
  if (port != 0) where += " port " + std::to_string(port);
  const std::string check = "database " + dbname + " on " + where;

  Connection conn(mysql_init(nullptr));
  if (!conn) {
    report->Fail(check, "the client library could not allocate a handle");
    return nullptr;
  }
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(conn.get(), MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  if (mysql_real_connect(
          conn.get(), address.c_str(), user.c_str(),
          password.empty() ? nullptr : password.c_str(), dbname.c_str(), port,
          socket.empty() ? nullptr : socket.c_str(), 0) == nullptr) {
    report->Fail(check, std::string("cannot connect: ") +
                            mysql_error(conn.get()) + "; fix " +
                            TarvexPath("/var/tarvex/mysql/settings") +
                            " or start the server");
    return nullptr;
  }
  report->Ok(check, "connected");
  return conn;
}

void CheckDatabase(Report* report, const std::string& indexes_file) {
  Connection conn = Connect(report);
  if (!conn) {
    report->Fail("database tables", "not checked: no connection");
    return;
  }
  const std::string dbname = [] {
    ConfigVAR config("/var/tarvex/mysql/settings", "=");
    std::string v = config["DBNAME"];
    return v.empty() ? std::string("TARVEX") : v;
  }();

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

}  // namespace
}  // namespace txops

// Adds the database's findings to *report; `indexes_file` is the index
// file to compare with ("" when there is none).
extern "C" __attribute__((visibility("default"))) void txhost_check_database(
    txops::Report* report, const char* indexes_file) {
  txops::CheckDatabase(report, indexes_file);
}

// Adds the findings of check --policy to *report: the connection, then one
// finding per stored value that a command would refuse or that is a
// static negation (txhost/dbcheck_policy.h).
extern "C" __attribute__((visibility("default"))) void txhost_check_policy(
    txops::Report* report) {
  txops::Connection conn = txops::Connect(report);
  if (conn) txops::CheckPolicy(report, conn.get());
  txops::CheckPolicySettings(report);
}
