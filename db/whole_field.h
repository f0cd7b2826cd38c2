// Reading a column value whole: every byte the server sent, zero bytes
// included, whatever its length.
#ifndef TARVEX_DB_WHOLE_FIELD_H_
#define TARVEX_DB_WHOLE_FIELD_H_

#include <mysql.h>

#include <optional>
#include <string>

// The value of column `name` (first match ignoring case, as
// tx_db_getfieldbyname finds it) in row `row` of stored result `res`, with
// its exact length. nullopt when the column is missing, the row does not
// exist or the value is SQL NULL. Reads share the set's cursor with
// tx_db_getfieldbyname: visiting a set row after row is linear.
std::optional<std::string> ReadWholeField(MYSQL_RES* res,
                                          unsigned long long row,
                                          const char* name);

#endif  // TARVEX_DB_WHOLE_FIELD_H_
