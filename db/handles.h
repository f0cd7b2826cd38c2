// Owning wrappers of the client library's handles, and the small reading and
// quoting helpers that every query of the plug-in uses. Statements of a
// command run through db/session.h, never on a connection of their own.
#ifndef TARVEX_DB_HANDLES_H_
#define TARVEX_DB_HANDLES_H_

#include <memory>
#include <optional>
#include <string>

#include "db/mysql_helpers.h"

struct ConnectionCloser {
  void operator()(MYSQL* conn) const { tx_db_releasemysqlconn(conn); }
};
struct RecordSetFreer {
  void operator()(MYSQL_RES* res) const { tx_db_releaserecords(res); }
};

// A connection released exactly once, on every path.
using MysqlConnection = std::unique_ptr<MYSQL, ConnectionCloser>;
// A stored record set released exactly once, on every path.
using RecordSet = std::unique_ptr<MYSQL_RES, RecordSetFreer>;

// tx_db_getmysqlconn() wrapped; empty when no connection could be opened,
// and then the reason (LastConnectionError) is written to standard error.
MysqlConnection OpenConnection();

// Number of rows of a stored record set (0 for null).
unsigned long long RowCount(MYSQL_RES* res);

// Column `name` of row `row`, read through tx_db_getfieldbyname with a
// buffer of `size` bytes (so cut to size - 1 characters). nullopt when the
// column is missing, the row does not exist or the value is SQL NULL.
std::optional<std::string> ReadField(MYSQL_RES* res, unsigned long long row,
                                     const char* name, int size);

// `value` escaped for a string literal on `conn` and put between single
// quotes: 'it''s' style safety, whatever the value holds.
std::string SqlQuote(MYSQL* conn, const std::string& value);

#endif  // TARVEX_DB_HANDLES_H_
