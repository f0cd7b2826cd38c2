#include "db/user_lookups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "values/checked_value.h"
#include "db/session.h"
#include "db/whole_field.h"
#include "host/configvar.h"
#include "host/tarvex_root.h"
#include "plugin/log.h"
#include "plugin/settings.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Size of the buffers that bound the flags read from the database.
constexpr int kFlagBuffer = 64;
// The longest policy line that the user rule loader reads as one record.
constexpr size_t kPolicyLineLimit = 65662;

std::string AccountStatement(const std::string& name) {
  return "select * from account where login = " + Quote(name);
}

// Logs an empty result as the lookups do; true when there are rows.
bool HasRows(const Rows& rows, const std::string& sql) {
  if (rows.count() != 0) return true;
  DoLog("rows == 0 for query:%s\n", sql.c_str());
  return false;
}

// "cannot write PATH: REASON", the failure of the policy file.
std::string CannotWrite(const std::string& path, int error) {
  return "cannot write " + path + ": " + std::strerror(error);
}

// Opens the policy file `path` for writing, emptied, without following a
// link: only a regular file with no other name (a link of neither kind can
// make the write reach a file outside the folder) is accepted. The file is
// created mode 0600; an existing one is set to 0600. nullptr with *error
// set when it cannot be had.
File OpenPolicyFile(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(),
                  O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = CannotWrite(path, errno);  // a symbolic link gives ELOOP
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = CannotWrite(path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = "cannot write " + path + ": not a regular file";
  } else if (st.st_nlink != 1) {
    *error = "cannot write " + path + ": the file has other links";
  } else if (::ftruncate(fd, 0) != 0 ||
             ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    *error = CannotWrite(path, errno);
  }
  if (!error->empty()) {
    ::close(fd);
    return nullptr;
  }
  File file(::fdopen(fd, "w+"));
  if (!file) {
    *error = CannotWrite(path, errno);
    ::close(fd);
  }
  return file;
}

}  // namespace

AccountLookup get_monitor_flag(const std::string& name, std::string* flag) {
  DbScope session;
  const std::string sql = AccountStatement(name);
  Rows rows = Select(sql, "account lookup failed");
  if (!HasRows(rows, sql)) return AccountLookup::kNoAccount;
  for (unsigned long long row = 0; row < rows.count(); ++row) {
    std::optional<std::string> value = rows.Field(row, "ifCtl", kFlagBuffer);
    if (value) *flag = *value;
  }
  return AccountLookup::kFound;
}

int get_userpolicy(const std::string& name, const std::string& path,
                   std::string* error, std::vector<std::string>* ids) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  error->clear();
  const std::string resolved = TarvexPath(path);
  File file = OpenPolicyFile(resolved, error);
  if (!file) {
    std::printf("\topen file %s error!\n", resolved.c_str());
    return 1;
  }

  DbScope session;
  const std::string quoted = Quote(name);
  const std::string rows_sql =
      "select * from user_policy where user = " + quoted + " order by id";
  const std::string joined_sql =
      "select user_policy.*, account.* from user_policy, account where "
      "account.login = user_policy.user and user_policy.user = " +
      quoted + " order by user_policy.id";
  Rows rows = Select(rows_sql, "policy lookup failed");
  Rows joined = Select(joined_sql, "policy lookup failed");
  const unsigned long long count = rows.count();
  if (count == 0) DoLog("rows == 0 for query:%s\n", rows_sql.c_str());

  // Every line is built and checked before any is written: a row that
  // cannot be written as it stands fails the load (thrown) and leaves the
  // file empty rather than without that row.
  std::string text;
  std::vector<std::string> written_ids;
  MYSQL_RES* first = rows.get();
  for (unsigned long long row = 0; row < count; ++row) {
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
    written_ids.push_back(id);
  }
  // Every byte must reach the file: a full disk shows at the flush or the
  // close as often as at the write.
  if (writefile(file.get(), text.data(), text.size()) != 1 && !text.empty()) {
    *error = CannotWrite(resolved, errno);
    return 1;
  }
  if (std::fflush(file.get()) != 0) {
    *error = CannotWrite(resolved, errno);
    return 1;
  }
  if (std::fclose(file.release()) != 0) {
    *error = CannotWrite(resolved, errno);
    return 1;
  }
  if (ids != nullptr) *ids = std::move(written_ids);
  return count == 0 ? 3 : 0;
}

int getAuth() {
  ConfigVAR settings = ReadSettingsFile("/var/tarvex/pf/settings");
  std::string enable = settings["ENABLE"];
  std::printf("=========               getAuth   :  ENABLE=%s\n",
              enable.c_str());
  return enable == "on" ? 1 : 0;
}

int getifSysDef(const std::string& lname) {
  DbScope session;
  const std::string sql =
      "select * from L7_segment where lname = " + Quote(lname);
  Rows rows = Select(sql, Named("system application lookup failed", lname));
  if (!HasRows(rows, sql)) return 2;
  std::string answer;
  for (unsigned long long row = 0; row < rows.count(); ++row) {
    auto value = rows.Field(row, "ifSysDef", kFlagBuffer);
    if (value && !value->empty()) answer = *value;
    std::printf("ifSysDef=%s\n", answer.c_str());
  }
  return answer.find('1') != std::string::npos ? 1 : 0;
}

int get_ipLockmac(const std::string& name) {
  DbScope session;
  const std::string sql = AccountStatement(name);
  Rows rows = Select(sql, "MAC lock lookup failed");
  if (!HasRows(rows, sql)) return 2;
  std::string answer;
  for (unsigned long long row = 0; row < rows.count(); ++row) {
    answer = rows.Field(row, "ipbindmac", kFlagBuffer).value_or("");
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
