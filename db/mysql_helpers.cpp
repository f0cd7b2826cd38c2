#include "db/mysql_helpers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/configvar.h"

namespace {

// Where the connection settings live (opened under TARVEX_ROOT by ConfigVAR).
constexpr const char kSettingsPath[] = "/var/tarvex/mysql/settings";

// The settings of one connection attempt, read fresh for every connection.
// Empty `password`, `socket` and zero `port` mean "the client's default".
struct ConnectionSettings {
  std::string address = "localhost";
  std::string username = "root";
  std::string password;
  std::string dbname = "TARVEX";
  unsigned int port = 0;
  std::string socket;
  unsigned int connect_timeout = 5;
  unsigned int read_timeout = 30;
  unsigned int write_timeout = 30;
};

// `text` as a whole unsigned number, or `fallback` when it is empty or not a
// number from 0 to `max`.
unsigned int ParseUnsigned(const std::string& text, unsigned int fallback,
                           unsigned long max = UINT_MAX) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return fallback;
  errno = 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value > max) return fallback;
  return static_cast<unsigned int>(value);
}

ConnectionSettings ReadSettings() {
  ConnectionSettings s;
  ConfigVAR config(kSettingsPath, "=");
  auto text = [&config](const char* key, std::string* out) {
    std::string value = config[key];
    if (!value.empty()) *out = value;
  };
  text("ADDRESS", &s.address);
  text("USERNAME", &s.username);
  text("PASSWORD", &s.password);
  text("DBNAME", &s.dbname);
  text("SOCKET", &s.socket);
  s.port = ParseUnsigned(config["PORT"], 0, 65535);
  s.connect_timeout = ParseUnsigned(config["CONNECT_TIMEOUT"], 5);
  s.read_timeout = ParseUnsigned(config["READ_TIMEOUT"], 30);
  s.write_timeout = ParseUnsigned(config["WRITE_TIMEOUT"], 30);
  return s;
}

bool AsciiEqualIgnoringCase(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Sends `sql` to the server; true when it was accepted.
bool Run(MYSQL* conn, const char* sql) {
  return conn != nullptr && sql != nullptr && mysql_query(conn, sql) == 0;
}

}  // namespace

MYSQL* tx_db_getmysqlconn() {
  MYSQL* conn = mysql_init(nullptr);
  if (conn == nullptr) return nullptr;

  ConnectionSettings settings = ReadSettings();
  mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &settings.connect_timeout);
  mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &settings.read_timeout);
  mysql_options(conn, MYSQL_OPT_WRITE_TIMEOUT, &settings.write_timeout);

  const char* password =
      settings.password.empty() ? nullptr : settings.password.c_str();
  const char* socket =
      settings.socket.empty() ? nullptr : settings.socket.c_str();
  if (mysql_real_connect(conn, settings.address.c_str(),
                         settings.username.c_str(), password, nullptr,
                         settings.port, socket, 0) == nullptr) {
    mysql_close(conn);
    return nullptr;
  }
  if (mysql_select_db(conn, settings.dbname.c_str()) != 0) {
    mysql_close(conn);
    return nullptr;
  }
  return conn;
}

void tx_db_releasemysqlconn(MYSQL* conn) {
  if (conn != nullptr) mysql_close(conn);
}

int tx_db_executesql(MYSQL* conn, const char* sql) {
  if (!Run(conn, sql)) return -1;
  // A statement that returns rows must have them read, or the connection
  // refuses every later statement ("commands out of sync").
  MYSQL_RES* unread = mysql_store_result(conn);
  if (unread != nullptr) mysql_free_result(unread);
  return 0;
}

MYSQL_RES* tx_db_getrecords(MYSQL* conn, const char* sql) {
  if (!Run(conn, sql)) return nullptr;
  return mysql_store_result(conn);
}

void tx_db_releaserecords(MYSQL_RES* res) {
  if (res != nullptr) mysql_free_result(res);
}

int tx_db_getfieldindex(MYSQL_RES* res, const char* name) {
  if (res == nullptr || name == nullptr) return -1;
  size_t length = std::strlen(name);
  unsigned int count = mysql_num_fields(res);
  for (unsigned int i = 0; i < count; ++i) {
    MYSQL_FIELD* field = mysql_fetch_field_direct(res, i);
    if (field == nullptr || field->name == nullptr) continue;
    if (field->name_length == length &&
        AsciiEqualIgnoringCase(field->name, name, length)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

char* tx_db_getfieldbyname(MYSQL_RES* res, unsigned long long row,
                           const char* name, char* buf, int size) {
  // Without room for at least the ending zero byte nothing can be written.
  if (buf == nullptr || size <= 0) return nullptr;
  int index = tx_db_getfieldindex(res, name);
  if (index < 0) return nullptr;

  MYSQL_ROW values = nullptr;
  unsigned long* lengths = nullptr;
  if (row < mysql_num_rows(res)) {
    mysql_data_seek(res, row);
    values = mysql_fetch_row(res);
    if (values != nullptr) lengths = mysql_fetch_lengths(res);
  }
  std::memset(buf, 0, static_cast<size_t>(size));
  if (values == nullptr || values[index] == nullptr) return nullptr;

  size_t limit = static_cast<size_t>(size) - 1;
  if (lengths != nullptr && lengths[index] < limit) limit = lengths[index];
  const char* value = values[index];
  size_t copied = 0;
  while (copied < limit && value[copied] != '\0') {
    buf[copied] = value[copied];
    ++copied;
  }
  return buf;
}
