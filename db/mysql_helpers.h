// The plug-in's only door to the policy database. None of these functions
// prints or throws: every failure shows in the result alone.
#ifndef TARVEX_DB_MYSQL_HELPERS_H_
#define TARVEX_DB_MYSQL_HELPERS_H_

#include <mysql.h>

#include <string>

// A new connection to the policy database, with the settings read from
// /var/tarvex/mysql/settings (under TARVEX_ROOT) at every call, or null.
// Without that file the defaults apply (said once per process on standard
// error); a file that is there but cannot be read gives null. The caller
// owns it until tx_db_releasemysqlconn.
MYSQL* tx_db_getmysqlconn();

// Why the calling thread's last tx_db_getmysqlconn() returned null: the
// server (user, address, socket, port: never the password) and the client
// library's message; empty after a connection that succeeded.
const std::string& LastConnectionError();

// Closes and frees `conn` (null is ignored).
void tx_db_releasemysqlconn(MYSQL* conn);

// 0 when the server accepted the statement, -1 otherwise.
int tx_db_executesql(MYSQL* conn, const char* sql);

// The complete (stored) result of `sql`, or null when the statement failed or
// produced no result set. The caller owns it until tx_db_releaserecords.
MYSQL_RES* tx_db_getrecords(MYSQL* conn, const char* sql);

// Frees `res` (null is ignored). A record set read with
// tx_db_getfieldbyname must be freed here, not with mysql_free_result.
void tx_db_releaserecords(MYSQL_RES* res);

// Index (from 0) of the first column whose name equals `name` ignoring ASCII
// case, or -1.
int tx_db_getfieldindex(MYSQL_RES* res, const char* name);

// Copies the value of column `name` in row `row` into `buf` (cut to size - 1
// characters, zero-ended) and returns `buf`. No such column: null, `buf`
// untouched. No such row or an SQL NULL: null, `buf` all zeros. The
// position is kept per record set: reading the rows of each set in order
// (any columns of row 0, then of row 1, ...), however the reads of several
// sets interleave, takes one step per row, not a walk from the first row
// per value. A record set is read by one thread at a time.
char* tx_db_getfieldbyname(MYSQL_RES* res, unsigned long long row,
                           const char* name, char* buf, int size);

// How many reads of this thread's tx_db_getfieldbyname had to walk a record
// set from its first row (a read of neither the row read last in that set
// nor the one after it). For tests of the reading cost.
unsigned long long tx_db_rowseeks();

#endif  // TARVEX_DB_MYSQL_HELPERS_H_
