// Private databases of the tests on the server that scripts/test starts.
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>

#include "tests/support/harness.h"

namespace txtest {
namespace {

// Also releases a handle whose connection attempt failed, because mysql_init allocates it before
// any connecting is done.
struct MysqlCloser {
  void operator()(MYSQL* conn) const { mysql_close(conn); }
};
using Connection = std::unique_ptr<MYSQL, MysqlCloser>;
struct ResultFreer {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultFreer>;

// A root connection to `socket` that runs several statements per query, with
// `database` selected when it is not empty. Empty on failure, *why says why.
Connection Connect(const std::string& socket, const std::string& database,
                   std::string* why) {
  Connection conn(mysql_init(nullptr));
  if (!conn) {
    *why = "mysql_init failed (out of memory)";
    return conn;
  }
  // Seconds. A server that does not answer makes the connection fail instead of holding up the
  // tests.
  unsigned int timeout = 5;
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // With host "localhost" and a socket path the client uses the Unix socket, so port 0 is not
  // used. CLIENT_MULTI_STATEMENTS is what lets the schema and the tests send several statements in
  // one string.
  if (mysql_real_connect(conn.get(), "localhost", "root", nullptr,
                         database.empty() ? nullptr : database.c_str(), 0,
                         socket.c_str(), CLIENT_MULTI_STATEMENTS) == nullptr) {
    *why = "cannot connect as root to the MariaDB server at socket " + socket +
           ": " + mysql_error(conn.get()) +
           " (run the tests through scripts/test, which starts a private "
           "server and sets TX_MYSQL_SOCKET)";
    // The error text belongs to the handle, so the message has to be built before the handle is
    // closed here.
    conn.reset();
  }
  return conn;
}

// Runs `sql` (one or more statements) and every result it produces. Rows of
// the last result set land in *rows when given. False on the first failing
// statement, with the server's message in *why.
bool RunAll(MYSQL* conn, const std::string& sql, std::string* why,
            std::vector<std::vector<std::optional<std::string>>>* rows) {
  // This reports a failure of the first statement only. Errors of later ones come out of
  // mysql_next_result below.
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    *why = mysql_error(conn);
    return false;
  }
  // Each result has to be taken off the connection, even when the caller wants no rows. Otherwise
  // later statements would go unchecked and the next command would be out of sync.
  while (true) {
    // A null result means either a statement without rows, such as INSERT, or a failed read. The
    // field count tells them apart: it is 0 for the former.
    Result result(mysql_store_result(conn));
    if (result && rows != nullptr) {
      // Keeps just the newest result set. A later statement without rows does not come here and
      // leaves the earlier rows in place.
      rows->clear();
      unsigned int columns = mysql_num_fields(result.get());
      while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        // Lengths are needed because a value may contain zero bytes. SQL NULL becomes nullopt, so
        // it stays distinct from an empty string.
        unsigned long* lengths = mysql_fetch_lengths(result.get());
        std::vector<std::optional<std::string>> values;
        for (unsigned int i = 0; i < columns; ++i) {
          if (row[i] == nullptr) {
            values.emplace_back(std::nullopt);
          } else {
            values.emplace_back(std::string(row[i], lengths[i]));
          }
        }
        rows->push_back(std::move(values));
      }
    } else if (!result && mysql_field_count(conn) != 0) {
      *why = mysql_error(conn);
      return false;
    }
    // 0 means another result is waiting, -1 that there are none left, and a positive value that
    // the next statement failed.
    int next = mysql_next_result(conn);
    if (next == -1) return true;
    if (next > 0) {
      *why = mysql_error(conn);
      return false;
    }
  }
}

// The process id separates test programs running side by side, the counter separates databases
// within one program, and the random part avoids a leftover database when a process id is reused.
// An example is tx_4312_0_03fa9c.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device random;
  std::uniform_int_distribution<unsigned> digits(0, 0xffffff);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%06x", digits(random));
  return "tx_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) +
         "_" + suffix;
}

}  // namespace

// Returns null on failure with the reason in *why, which may be null. A non-empty name_ marks a
// database that the destructor must drop, so later failures need no cleanup of their own.
std::unique_ptr<TestDatabase> TestDatabase::Create(std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  const char* socket = std::getenv("TX_MYSQL_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    *why =
        "TX_MYSQL_SOCKET is not set: run the tests through scripts/test, "
        "which starts a private MariaDB server, or export the socket of one";
    return nullptr;
  }
  std::string schema_path = SourcePath("sql/schema.sql");
  std::string schema = ReadFile(schema_path);
  if (schema.empty()) {
    *why = "cannot read the schema " + schema_path;
    return nullptr;
  }

  // No database is selected here because it does not exist yet. The second connection selects it,
  // so that unqualified table names in the schema land there.
  Connection server = Connect(socket, "", why);
  if (!server) return nullptr;
  std::unique_ptr<TestDatabase> db(new TestDatabase);
  db->socket_ = socket;
  db->name_ = UniqueName();
  std::string error;
  if (!RunAll(server.get(),
              "CREATE DATABASE `" + db->name_ + "` CHARACTER SET utf8mb4",
              &error, nullptr)) {
    *why = "cannot create database " + db->name_ + " on socket " + socket +
           ": " + error;
    db->name_.clear();  // nothing to drop
    return nullptr;
  }
  Connection conn = Connect(socket, db->name_, why);
  if (!conn) return nullptr;  // the destructor drops the database
  if (!RunAll(conn.get(), schema, &error, nullptr)) {
    *why = "cannot load " + schema_path + " into " + db->name_ + ": " + error;
    return nullptr;
  }
  return db;
}

// Opens its own connection, since the object keeps none. A failed drop is reported as a test
// failure and does not throw.
TestDatabase::~TestDatabase() {
  if (name_.empty()) return;
  std::string why;
  Connection conn = Connect(socket_, "", &why);
  if (!conn || !RunAll(conn.get(), "DROP DATABASE IF EXISTS `" + name_ + "`",
                       &why, nullptr)) {
    ADD_FAILURE() << "cannot drop test database " << name_ << ": " << why;
  }
}

// Each call connects anew, so session variables, temporary tables and open transactions do not
// carry over to the next. An error marks the test as failed but lets it go on.
void TestDatabase::Exec(const std::string& sql) {
  std::string why;
  Connection conn = Connect(socket_, name_, &why);
  if (!conn || !RunAll(conn.get(), sql, &why, nullptr)) {
    ADD_FAILURE() << "statement failed in " << name_ << ": " << why
                  << "\n  statement: " << sql;
  }
}

std::vector<std::vector<std::optional<std::string>>> TestDatabase::Query(
    const std::string& sql) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::string why;
  Connection conn = Connect(socket_, name_, &why);
  if (!conn || !RunAll(conn.get(), sql, &why, &rows)) {
    ADD_FAILURE() << "query failed in " << name_ << ": " << why
                  << "\n  query: " << sql;
    // Drops rows read before a later statement failed, so a caller gets a complete answer or none.
    rows.clear();
  }
  return rows;
}

std::string TestDatabase::SettingsText() const {
  return "SOCKET=" + socket_ + "\nDBNAME=" + name_ + "\nUSERNAME=root\n";
}

// Replaces the file under root, so a txhost run on that root uses this database. Tests that build
// a root of their own must call it themselves.
void TestDatabase::WriteSettings(const GatewayRoot& root) const {
  root.Write("/var/tarvex/mysql/settings", SettingsText());
}

}  // namespace txtest
