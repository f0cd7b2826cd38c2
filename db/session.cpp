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
#include "plugin/exception.h"
#include "plugin/log.h"

class DbSession {
 public:
  DbSession() = default;
  ~DbSession() {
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
    if (tx_db_executesql(conn, sql.c_str()) != 0) Fail(conn, sql, what);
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

bool DryRun() {
  const char* value = std::getenv("TARVEX_DRY_RUN");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The descriptor TARVEX_DRY_RUN_FD names, or -1 when it names none.
int DryRunFd() {
  const char* value = std::getenv("TARVEX_DRY_RUN_FD");
  if (value == nullptr || *value < '0' || *value > '9') return -1;
  errno = 0;
  char* end = nullptr;
  long fd = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || fd > INT_MAX) return -1;
  return static_cast<int>(fd);
}

void WriteDryRun(const std::string& line) {
  const int fd = DryRunFd();
  if (fd < 0) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    return;
  }
  std::fflush(stdout);  // keeps the order when fd is standard output
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr,
                   "dry-run: cannot write to TARVEX_DRY_RUN_FD %d: %s\n", fd,
                   std::strerror(errno));
      return;
    }
    done += static_cast<size_t>(n);
  }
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
  if (DryRun()) {
    WriteDryRun("dry-run: SQL " + sql + "\n");
    return;
  }
  Current().Execute(sql, what);
}

std::string Quote(const std::string& value) {
  return SqlQuote(SessionConnection(), value);
}

std::string Named(const std::string& what, const std::string& name) {
  return what + " for \"" + name + "\"";
}
