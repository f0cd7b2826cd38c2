#include "db/session.h"

#include <errmsg.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "db/handles.h"
#include "host/dry_run.h"
#include "plugin/exception.h"
#include "plugin/log.h"

class DbSession {
 public:
  DbSession() = default;
  ~DbSession() {
    // Writes that no CommitWrites made final are taken back: a command
    // that failed leaves the database as it found it.
    if (connection_ && in_transaction_) mysql_rollback(connection_.get());
    // The stored results first; they do not need the connection, but
    // nothing of the session outlives it.
    results_.clear();
    connection_.reset();
  }

  MYSQL* Connection() {
    if (connection_) return connection_.get();
    if (!lost_.empty()) throw Exception(lost_);
    if (attempted_) throw Exception("canot open mysql connection");
    attempted_ = true;
    connection_ = OpenConnection();
    if (!connection_) throw Exception("canot open mysql connection");
    return connection_.get();
  }

  Rows Select(const std::string& sql, const std::string& what) {
    auto stored = results_.find(sql);
    if (stored != results_.end()) return Rows(stored->second.get());
    MYSQL* conn = Connection();
    RecordSet res(tx_db_getrecords(conn, sql.c_str()));
    if (!res) Fail(conn, sql, what);
    MYSQL_RES* rows = res.get();
    results_.emplace(sql, std::move(res));
    return Rows(rows);
  }

  void Execute(const std::string& sql, const std::string& what) {
    MYSQL* conn = Connection();
    if (!in_transaction_) {
      const char kBegin[] = "START TRANSACTION";
      if (tx_db_executesql(conn, kBegin) != 0) Fail(conn, kBegin, what);
      in_transaction_ = true;
    }
    if (tx_db_executesql(conn, sql.c_str()) != 0) Fail(conn, sql, what);
  }

  void CommitWrites() {
    if (!in_transaction_) return;
    in_transaction_ = false;
    MYSQL* conn = Connection();
    if (mysql_commit(conn) != 0) {
      Fail(conn, "COMMIT", "schedule commit failed");
    }
  }

 private:
  // Logs the statement that failed and throws its reason. A connection
  // that is gone stays gone for the rest of the session: it is never
  // reopened behind the command's back.
  [[noreturn]] void Fail(MYSQL* conn, const std::string& sql,
                         const std::string& what) {
    DoLog("canot execute query:%s\n", sql.c_str());
    const char* message = mysql_error(conn);
    std::string reason = what;
    if (message != nullptr && *message != '\0')
      reason += ": " + std::string(message);
    unsigned int error = mysql_errno(conn);
    if (error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST) {
      lost_ = reason;
      connection_.reset();
    }
    throw Exception(reason);
  }

  MysqlConnection connection_;
  bool attempted_ = false;
  bool in_transaction_ = false;  // a write ran since the last CommitWrites
  std::string lost_;  // the reason the connection broke, when it did
  std::unordered_map<std::string, RecordSet> results_;
};

namespace {

thread_local DbSession* current_session = nullptr;

DbSession& Current() {
  if (current_session == nullptr) {
    throw Exception("internal error: a database lookup ran outside a session");
  }
  return *current_session;
}

}  // namespace

DbScope::DbScope() {
  if (current_session != nullptr) return;
  owned_ = std::make_unique<DbSession>();
  current_session = owned_.get();
}

DbScope::~DbScope() {
  if (!owned_) return;
  current_session = nullptr;
  owned_.reset();
}

unsigned long long Rows::count() const { return RowCount(res_); }

std::optional<std::string> Rows::Field(unsigned long long row, const char* name,
                                       int size) const {
  return ReadField(res_, row, name, size);
}

MYSQL* SessionConnection() { return Current().Connection(); }

Rows Select(const std::string& sql, const std::string& what) {
  return Current().Select(sql, what);
}

void Execute(const std::string& sql, const std::string& what) {
  if (TarvexDryRun()) {
    TarvexDryRunWrite("dry-run: SQL " + sql + "\n");
    return;
  }
  Current().Execute(sql, what);
}

void CommitWrites() { Current().CommitWrites(); }

std::string Quote(const std::string& value) {
  return SqlQuote(SessionConnection(), value);
}

std::string Named(const std::string& what, const std::string& name) {
  return what + " for \"" + name + "\"";
}
