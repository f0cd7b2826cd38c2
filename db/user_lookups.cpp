#include "db/user_lookups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include "db/handles.h"
#include "db/whole_field.h"
#include "host/configvar.h"
#include "host/tarvex_root.h"
#include "plugin/log.h"
#include "rules/stored_value.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Size of the buffers that bound the flags read from the database.
constexpr int kFlagBuffer = 64;
// The longest policy line that the user rule loader reads as one record.
constexpr size_t kPolicyLineLimit = 65662;

// A statement's result, with the "canot execute" / "rows == 0" logging of
// the lookups done. Empty when the statement failed; `rows` is 0 then.
struct Lookup {
  RecordSet records;
  unsigned long long rows = 0;
  bool failed = false;
};

// Runs `sql` on `conn` (which may be null: that counts as a statement that
// cannot execute) and logs a failure or an empty result.
Lookup RunLookup(MYSQL* conn, const std::string& sql) {
  Lookup lookup;
  if (conn != nullptr) lookup.records = FetchRecords(conn, sql);
  if (!lookup.records) {
    DoLog("canot execute query:%s\n", sql.c_str());
    lookup.failed = true;
    return lookup;
  }
  lookup.rows = RowCount(lookup.records.get());
  if (lookup.rows == 0) DoLog("rows == 0 for query:%s\n", sql.c_str());
  return lookup;
}

std::string AccountStatement(MYSQL* conn, const std::string& name) {
  return "select * from account where login = " + SqlQuote(conn, name);
}

}  // namespace

AccountLookup get_monitor_flag(const std::string& name, std::string* flag) {
  MysqlConnection conn = OpenConnection();
  Lookup lookup = RunLookup(conn.get(), AccountStatement(conn.get(), name));
  if (lookup.failed) return AccountLookup::kFailed;
  if (lookup.rows == 0) return AccountLookup::kNoAccount;
  for (unsigned long long row = 0; row < lookup.rows; ++row) {
    std::optional<std::string> value =
        ReadField(lookup.records.get(), row, "ifCtl", kFlagBuffer);
    if (value) *flag = *value;
  }
  return AccountLookup::kFound;
}

int get_userpolicy(const std::string& name, const std::string& path) {
  const std::string resolved = TarvexPath(path);
  File file;
  int fd =
      ::open(resolved.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);  // a file left by an earlier writer may be wider
    file.reset(::fdopen(fd, "w+"));
    if (!file) ::close(fd);
  }
  if (!file) {
    std::printf("\topen file %s error!\n", resolved.c_str());
    return 1;
  }

  MysqlConnection conn = OpenConnection();
  const std::string quoted = SqlQuote(conn.get(), name);
  const std::string rows_sql =
      "select * from user_policy where user = " + quoted + " order by id";
  const std::string joined_sql =
      "select user_policy.*, account.* from user_policy, account where "
      "account.login = user_policy.user and user_policy.user = " +
      quoted + " order by user_policy.id";
  RecordSet rows;
  RecordSet joined;
  if (conn) {
    rows = FetchRecords(conn.get(), rows_sql);
    joined = FetchRecords(conn.get(), joined_sql);
  }
  if (!rows) {
    DoLog("canot execute query:%s\n", rows_sql.c_str());
    return 1;
  }
  if (!joined) {
    DoLog("canot execute query:%s\n", joined_sql.c_str());
    return 2;
  }
  unsigned long long count = RowCount(rows.get());
  if (count == 0) {
    DoLog("rows == 0 for query:%s\n", rows_sql.c_str());
    return 3;
  }

  // Every line is built and checked before any is written: a row that
  // cannot be written as it stands fails the load (thrown) and leaves the
  // file empty rather than without that row.
  std::string text;
  for (unsigned long long row = 0; row < count; ++row) {
    MYSQL_RES* first = rows.get();
    auto service = ReadWholeField(first, row, "service");
    if (!service) continue;
    auto time = ReadWholeField(first, row, "time");
    if (!time) continue;
    auto action = ReadWholeField(first, row, "action");
    if (!action) continue;
    auto level = ReadWholeField(joined.get(), row, "level");
    if (!level) continue;
    const std::string id = ReadWholeField(first, row, "id").value_or("");
    const PolicyFields fields = CheckedPolicyFields(
        id, name, PolicyFields{*service, *time, *action, *level});
    std::string line = fields.service + " " + fields.time + " " +
                       fields.action + " " + fields.level + "\r\n";
    if (line.size() > kPolicyLineLimit) {
      // Longer lines would be read back as two records.
      RequireGoodValue("makes a policy line of " + std::to_string(line.size()) +
                           " characters, more than the " +
                           std::to_string(kPolicyLineLimit) +
                           " read as one record",
                       "user_policy id " + id + " column service",
                       fields.service, "shorten the row's service list");
    }
    text += line;
  }
  writefile(file.get(), text.data(), text.size());
  return 0;
}

int getAuth() {
  ConfigVAR settings("/var/tarvex/pf/settings", "=");
  std::string enable = settings["ENABLE"];
  std::printf("=========               getAuth   :  ENABLE=%s\n",
              enable.c_str());
  return enable == "on" ? 1 : 0;
}

int getifSysDef(const std::string& lname) {
  MysqlConnection conn = OpenConnection();
  const std::string sql =
      "select * from L7_segment where lname = " + SqlQuote(conn.get(), lname);
  Lookup lookup = RunLookup(conn.get(), sql);
  if (lookup.failed) return 1;
  if (lookup.rows == 0) return 2;
  std::string answer;
  for (unsigned long long row = 0; row < lookup.rows; ++row) {
    auto value = ReadField(lookup.records.get(), row, "ifSysDef", kFlagBuffer);
    if (value && !value->empty()) answer = *value;
    std::printf("ifSysDef=%s\n", answer.c_str());
  }
  return answer.find('1') != std::string::npos ? 1 : 0;
}

int get_ipLockmac(const std::string& name) {
  MysqlConnection conn = OpenConnection();
  Lookup lookup = RunLookup(conn.get(), AccountStatement(conn.get(), name));
  if (lookup.failed) return 1;
  if (lookup.rows == 0) return 2;
  std::string answer;
  for (unsigned long long row = 0; row < lookup.rows; ++row) {
    answer = ReadField(lookup.records.get(), row, "ipbindmac", kFlagBuffer)
                 .value_or("");
  }
  std::printf(" -----ip_bind_mac=%s\n", answer.c_str());
  return answer == "on" ? 3 : 4;
}

namespace {

std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace

std::vector<std::string> split_time_service(const std::string& text) {
  return SplitAt(text, ',');
}

int writefile(FILE* stream, const char* data, size_t length) {
  if (length == 0) return 0;
  return std::fwrite(data, 1, length, stream) == length ? 1 : 0;
}

std::string& str_tok(const std::string& text, std::string* value) {
  std::vector<std::string> pieces = SplitAt(text, '=');
  if (pieces.size() > 1) *value = pieces.back();
  return *value;
}

int get_line(const std::string& path, std::string* line) {
  File file(std::fopen(TarvexPath(path).c_str(), "re"));
  if (!file) return -1;
  std::string first;
  int c;
  while ((c = std::getc(file.get())) != EOF) {
    first += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (first.empty()) {
    DoLog("read file %s fail!\n", path.c_str());
    return -1;
  }
  first.pop_back();
  *line = first;
  return 0;
}
