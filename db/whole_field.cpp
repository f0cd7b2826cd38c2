#include "db/whole_field.h"

#include "db/mysql_helpers.h"

std::optional<std::string> ReadWholeField(MYSQL_RES* res,
                                          unsigned long long row,
                                          const char* name) {
  if (res == nullptr) return std::nullopt;
  int index = tx_db_getfieldindex(res, name);
  if (index < 0 || row >= mysql_num_rows(res)) return std::nullopt;
  // Positioned explicitly for every value: tx_db_getfieldbyname moves the
  // same cursor, and a set's rows stay where they are while it lives.
  mysql_data_seek(res, row);
  MYSQL_ROW values = mysql_fetch_row(res);
  unsigned long* lengths = mysql_fetch_lengths(res);
  if (values == nullptr || lengths == nullptr || values[index] == nullptr) {
    return std::nullopt;
  }
  return std::string(values[index], lengths[index]);
}
