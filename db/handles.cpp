/*
 * Wraps the tx_db helpers and the client library's escaping so that callers get owned handles and
 * plain strings. Failures come back as an empty handle, zero rows or nullopt.
 */
#include "db/handles.h"

#include <cstdio>
#include <vector>

#include "host/tarvex_root.h"

MysqlConnection OpenConnection() {
  MysqlConnection conn(tx_db_getmysqlconn());
  if (!conn) {
    std::fprintf(stderr, "database: %s; check %s and the server\n",
                 LastConnectionError().c_str(),
                 TarvexPath("/var/tarvex/mysql/settings").c_str());
  }
  return conn;
}

unsigned long long RowCount(MYSQL_RES* res) {
  return res == nullptr ? 0 : mysql_num_rows(res);
}

std::optional<std::string> ReadField(MYSQL_RES* res, unsigned long long row,
                                     const char* name, int size) {
  // Checked before the cast below, which would turn a negative size into a huge one.
  if (size <= 0) return std::nullopt;
  std::vector<char> buffer(static_cast<size_t>(size), '\0');
  if (tx_db_getfieldbyname(res, row, name, buffer.data(), size) == nullptr) {
    return std::nullopt;
  }
  // The copy ends at the first zero byte.
  return std::string(buffer.data());
}

std::string SqlQuote(MYSQL* conn, const std::string& value) {
  // Escaping can double every byte and adds an ending zero byte, so 4 characters get 9 bytes.
  std::vector<char> escaped(value.size() * 2 + 1, '\0');
  unsigned long length =
      conn != nullptr
          ? mysql_real_escape_string(conn, escaped.data(), value.data(),
                                     value.size())
          : mysql_escape_string(escaped.data(), value.data(), value.size());
  std::string quoted;
  quoted.reserve(length + 2);
  quoted += '\'';
  quoted.append(escaped.data(), length);
  quoted += '\'';
  return quoted;
}
