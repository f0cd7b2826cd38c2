#include "db/mysql_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/whole_field.h"
#include "host/configvar.h"
#include "host/tarvex_root.h"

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

// Checks the settings file before it is read. A missing file is said once
// per process on standard error (the defaults apply). A file that is there
// but cannot be read gives its reason: connecting with the defaults instead
// could reach another server or database than the one configured.
std::string SettingsProblem() {
  static std::atomic<bool> said{false};
  const std::string resolved = TarvexPath(kSettingsPath);
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return "cannot read settings file " + resolved + ": " +
             std::strerror(errno);
    }
    if (!said.exchange(true)) {
      std::fprintf(stderr,
                   "no database settings file %s; using the defaults "
                   "(root@localhost, database TARVEX)\n",
                   resolved.c_str());
    }
    return "";
  }
  struct stat st;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return "settings file " + resolved + " is not a regular file";
  return "";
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

// Where tx_db_getfieldbyname stands in one record set: the row it fetched
// last, with its values, and where the following row starts. Kept per record
// set, so that reading several sets row by row, interleaved in any way,
// takes one step per row (mysql_data_seek walks from the first row).
struct Cursor {
  unsigned long long row = 0;
  MYSQL_ROW values = nullptr;
  MYSQL_ROW_OFFSET next = nullptr;  // mysql_row_tell after the fetch
  std::vector<unsigned long> lengths;
};
// The cursors of this thread's reads. A record set is read by one thread at
// a time; its entry is dropped when the set is stored again at the same
// address or freed through tx_db_releaserecords, and is used only while the
// set's own position is still where the last fetch left it.
thread_local std::unordered_map<const MYSQL_RES*, Cursor> cursors;
thread_local unsigned long long row_seeks = 0;

void ForgetRows(MYSQL_RES* res) { cursors.erase(res); }

// The values of row `row` of `res` (a row below the row count), with their
// lengths; null when the row cannot be fetched.
const Cursor* FetchRow(MYSQL_RES* res, unsigned long long row) {
  auto found = cursors.find(res);
  if (found != cursors.end() && mysql_row_tell(res) == found->second.next) {
    Cursor& cursor = found->second;
    if (cursor.row == row && cursor.values != nullptr) return &cursor;
    if (cursor.row + 1 != row) {
      mysql_data_seek(res, row);
      if (row != 0) ++row_seeks;
    }
  } else {
    mysql_data_seek(res, row);
    if (row != 0) ++row_seeks;
  }
  Cursor& cursor = cursors[res];
  cursor = Cursor();
  MYSQL_ROW fetched = mysql_fetch_row(res);
  if (fetched == nullptr) {
    cursors.erase(res);
    return nullptr;
  }
  cursor.row = row;
  cursor.values = fetched;
  cursor.next = mysql_row_tell(res);
  unsigned long* lengths = mysql_fetch_lengths(res);
  if (lengths != nullptr) {
    cursor.lengths.assign(lengths, lengths + mysql_num_fields(res));
  }
  return &cursor;
}

// Sends `sql` to the server; true when it was accepted.
bool Run(MYSQL* conn, const char* sql) {
  return conn != nullptr && sql != nullptr && mysql_query(conn, sql) == 0;
}

}  // namespace

// Why this thread's last tx_db_getmysqlconn() gave no connection.
thread_local std::string last_connection_error;

// The server as the settings name it, for messages (never the password).
std::string ServerText(const ConnectionSettings& settings) {
  std::string where = settings.socket.empty()
                          ? settings.address
                          : settings.address + " socket " + settings.socket;
  if (settings.port != 0) where += " port " + std::to_string(settings.port);
  return settings.username + "@" + where;
}

MYSQL* tx_db_getmysqlconn() {
  last_connection_error.clear();
  MYSQL* conn = mysql_init(nullptr);
  if (conn == nullptr) {
    last_connection_error = "the client library could not allocate a handle";
    return nullptr;
  }

  const std::string problem = SettingsProblem();
  if (!problem.empty()) {
    last_connection_error = problem;
    mysql_close(conn);
    return nullptr;
  }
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
    last_connection_error =
        "cannot connect to " + ServerText(settings) + ": " + mysql_error(conn);
    mysql_close(conn);
    return nullptr;
  }
  if (mysql_select_db(conn, settings.dbname.c_str()) != 0) {
    last_connection_error = "cannot select database " + settings.dbname +
                            " on " + ServerText(settings) + ": " +
                            mysql_error(conn);
    mysql_close(conn);
    return nullptr;
  }
  return conn;
}

const std::string& LastConnectionError() { return last_connection_error; }

unsigned long long tx_db_rowseeks() { return row_seeks; }

void tx_db_releasemysqlconn(MYSQL* conn) {
  if (conn != nullptr) mysql_close(conn);
}

int tx_db_executesql(MYSQL* conn, const char* sql) {
  if (!Run(conn, sql)) return -1;
  // A statement that returns rows must have them read, or the connection
  // refuses every later statement ("commands out of sync").
  MYSQL_RES* unread = mysql_store_result(conn);
  if (unread != nullptr) {
    ForgetRows(unread);
    mysql_free_result(unread);
  }
  return 0;
}

MYSQL_RES* tx_db_getrecords(MYSQL* conn, const char* sql) {
  if (!Run(conn, sql)) return nullptr;
  MYSQL_RES* res = mysql_store_result(conn);
  if (res != nullptr) ForgetRows(res);
  return res;
}

void tx_db_releaserecords(MYSQL_RES* res) {
  if (res == nullptr) return;
  ForgetRows(res);
  mysql_free_result(res);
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
  bool has_length = false;
  unsigned long length = 0;
  if (row < mysql_num_rows(res)) {
    if (const Cursor* cursor = FetchRow(res, row)) {
      values = cursor->values;
      has_length = static_cast<size_t>(index) < cursor->lengths.size();
      if (has_length) length = cursor->lengths[static_cast<size_t>(index)];
    }
  }
  std::memset(buf, 0, static_cast<size_t>(size));
  if (values == nullptr || values[index] == nullptr) return nullptr;

  size_t limit = static_cast<size_t>(size) - 1;
  if (has_length && length < limit) limit = length;
  const char* value = values[index];
  size_t copied = 0;
  while (copied < limit && value[copied] != '\0') {
    buf[copied] = value[copied];
    ++copied;
  }
  return buf;
}

std::optional<std::string> ReadWholeField(MYSQL_RES* res,
                                          unsigned long long row,
                                          const char* name) {
  if (res == nullptr) return std::nullopt;
  int index = tx_db_getfieldindex(res, name);
  if (index < 0 || row >= mysql_num_rows(res)) return std::nullopt;
  // The set's own cursor, as tx_db_getfieldbyname keeps it: reading a set
  // row after row takes one step per row.
  const Cursor* cursor = FetchRow(res, row);
  if (cursor == nullptr || cursor->values[index] == nullptr ||
      static_cast<size_t>(index) >= cursor->lengths.size()) {
    return std::nullopt;
  }
  return std::string(cursor->values[index],
                     cursor->lengths[static_cast<size_t>(index)]);
}
