// The database session of one command: every lookup of the command shares
// one connection, opened on first use and closed when the command ends, and
// each distinct SELECT runs once, its stored result reused by every later
// identical statement of the same command.
//
// The only way to run a statement inside a command is Select or Execute
// below: both either succeed or log the failure and throw the command's
// Exception, so no lookup can take a failed statement for "no rows".
//
// Sessions are per thread: a command runs on one thread from its entry to
// its return, and two commands on two threads never share a session.
#ifndef TARVEX_DB_SESSION_H_
#define TARVEX_DB_SESSION_H_

#include <mysql.h>

#include <memory>
#include <optional>
#include <string>

class DbSession;

// Makes a new session current on this thread for its lifetime, unless one
// is current already: a scope inside another shares the outer session. The
// command frame opens one per command; a loader or a lookup used outside a
// command (a test, a tool) opens its own through the same class. Ending the
// scope that began the session frees its results and closes its
// connection.
class DbScope {
 public:
  DbScope();
  ~DbScope();
  DbScope(const DbScope&) = delete;
  DbScope& operator=(const DbScope&) = delete;

 private:
  std::unique_ptr<DbSession> owned_;  // set when this scope began it
};

// A stored result of one SELECT, owned by the session: valid until the
// session ends, shared with every identical statement of the session. Read
// it only; never free it.
class Rows {
 public:
  explicit Rows(MYSQL_RES* res) : res_(res) {}
  MYSQL_RES* get() const { return res_; }
  unsigned long long count() const;
  // Column `name` of row `row` read through tx_db_getfieldbyname with a
  // buffer of `size` bytes (cut to size - 1 characters); nullopt when the
  // column is missing, the row does not exist or the value is SQL NULL.
  std::optional<std::string> Field(unsigned long long row, const char* name,
                                   int size) const;

 private:
  MYSQL_RES* res_;
};

// The current session's connection, opened now when it is not open yet.
// Throws Exception("canot open mysql connection") when it cannot be opened;
// a session makes one attempt only, and a later call throws the same again
// without a new one (one timeout, one message per command). The session
// keeps ownership.
// REQUIRES: a DbScope lives on this thread.
MYSQL* SessionConnection();

// The result of SELECT `sql` in the current session: run now, or the
// stored result of the identical statement run earlier in this session.
// When the statement cannot run (or gives no result set) it logs
// "canot execute query:<sql>\n" and throws Exception(`what` + ": " + the
// server's message, or `what` alone without one). An empty result is no
// failure: the caller logs "rows == 0 ..." as it sees fit.
// REQUIRES: a DbScope lives on this thread.
Rows Select(const std::string& sql, const std::string& what);

// Runs the writing statement `sql` every time (never stored), inside the
// session's transaction (see CommitWrites). With
// TARVEX_DRY_RUN=1 it runs nothing and writes "dry-run: SQL <sql>\n" to
// standard output, or to the descriptor TARVEX_DRY_RUN_FD names when that
// is set. A statement the server refuses is logged as Select logs it and
// throws Exception(`what` + ": " + the server's message).
// REQUIRES: a DbScope lives on this thread.
void Execute(const std::string& sql, const std::string& what);

// The writes of the session (Execute) are one transaction, begun by the
// first of them: this makes them final. Writes that no CommitWrites made
// final are rolled back when the session ends, so a command that fails
// leaves l7rule as it found it. Nothing to do without writes. A commit the
// server refuses is logged and throws Exception("schedule commit failed:
// ...").
// REQUIRES: a DbScope lives on this thread.
void CommitWrites();

// `value` escaped for a string literal on the session's connection (opened
// for it when needed, see SessionConnection) and put between single
// quotes.
std::string Quote(const std::string& value);

// `name` in double quotes, for the reasons of failed lookups:
// time window lookup failed for "worktime".
std::string Named(const std::string& what, const std::string& name);

#endif  // TARVEX_DB_SESSION_H_
