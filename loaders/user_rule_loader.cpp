#include "loaders/user_rule_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "db/user_lookups.h"
#include "host/configvar.h"
#include "host/tarvex_root.h"
#include "loaders/service_step.h"
#include "plugin/exception.h"
#include "plugin/log.h"
#include "plugin/paths.h"
#include "plugin/settings.h"

namespace {

// Closes the stream on every way out of the constructor, including an exception thrown by a
// service step in the middle of the file. unique_ptr does not call it for null.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Writes the text by length and not as a printf format, so a '%' in a name or in the "%%%%" trace
// lines comes out as it stands.
void Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// The policy file at `path` opened for reading, without following a link;
// null (errno set) when it cannot be opened.
File OpenWrittenPolicy(const std::string& path) {
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link; O_CLOEXEC
  // keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  File file(::fdopen(fd, "r"));
  if (!file) {
    // The stream owns the descriptor only once fdopen has succeeded, so here it is closed by hand.
    // close may change errno, which the caller reports, hence the copy.
    int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

}  // namespace

// False also follows a read error with nothing read, so the caller has to ask ferror to tell that
// from the end of the file.
bool ReadPolicyRecord(FILE* file, std::string* line) {
  line->clear();
  // An int, because EOF must stay distinct from every byte value, 0xFF included.
  int c;
  // The size is tested before getc, so at the limit no character is taken and lost; the next call
  // begins with it.
  while (line->size() < kPolicyRecordLimit && (c = std::getc(file)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !line->empty();
}

std::vector<std::string> SplitPolicyRecord(const std::string& line) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (true) {
    // Neighbouring separators count as one, so an empty field leaves no trace and the later fields
    // move up. Behind the last field only separators or nothing remain, which ends the loop.
    pos = line.find_first_not_of(" \r\n", pos);
    if (pos == std::string::npos) break;
    size_t end = line.find_first_of(" \r\n", pos);
    if (end == std::string::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

UserRuleLoader::UserRuleLoader(const std::string& userName,
                               const std::string& userIP,
                               const std::string& userMAC, int mode)
    : userIP(userIP),
      userName(userName),
      userMAC(userMAC),
      policyPath(userconf_file + userName + "_" + userIP),
      mode(mode) {
  std::printf("myload=%d\n", mode);
  ConfigVAR settings = ReadSettingsFile("/var/tarvex/halvorane/settings");
  int auth = getAuth();
  // Both are part of a file name inside the policy directory.
  if (userName.find('/') != std::string::npos ||
      userIP.find('/') != std::string::npos) {
    return;
  }
  std::string error;
  std::vector<std::string> line_ids;
  int written = get_userpolicy(userName, policyPath, &error, &line_ids,
                               Unloading() ? &refusals : nullptr);
  if (written > 0) std::printf("get_userpolicy() return error:%d\n", written);
  // Only the file this command has just written is read: never an older
  // one, nor one that something else put at its place.
  if (!error.empty()) throw Exception(error);

  const std::string resolved = TarvexPath(policyPath);
  File file = OpenWrittenPolicy(resolved);
  if (!file) {
    const int open_error = errno;
    DoLog("canot open file:%s\n", policyPath.c_str());
    throw Exception("cannot read " + resolved + ": " +
                    std::strerror(open_error));
  }
  std::string line;
  // Each line is one policy row: the failures of its names name the row,
  // and the items built from it keep it as their origin.
  for (size_t record = 0; ReadPolicyRecord(file.get(), &line); ++record) {
    policyRow = record < line_ids.size() ? line_ids[record] : "";
    HandleRecord(line, policyRow, auth, settings);
  }
  // A read that broke off would leave the later records out.
  if (std::ferror(file.get())) {
    throw Exception("cannot read " + resolved + ": " + std::strerror(errno));
  }
}

UserRuleLoader::~UserRuleLoader() = default;

void UserRuleLoader::HandleRecord(const std::string& line,
                                  const std::string& id, int auth,
                                  ConfigVAR& settings) {
  std::vector<std::string> fields = SplitPolicyRecord(line);
  auto field = [&fields](size_t i) -> const std::string* {
    return i < fields.size() ? &fields[i] : nullptr;
  };
  const std::string* service_list = field(0);
  const std::string* time_list = field(1);
  const std::string* action = field(2);
  const std::string* level = field(3);

  Write("=================time:" + (time_list ? *time_list : "") + "\n");
  Write("=================service:" + (service_list ? *service_list : "") +
        "\n");
  std::vector<std::string> times =
      time_list ? split_time_service(*time_list) : std::vector<std::string>();
  std::vector<std::string> services = service_list
                                          ? split_time_service(*service_list)
                                          : std::vector<std::string>();
  size_t listed = std::max(times.size(), services.size());
  for (size_t i = 0; i < listed; ++i) {
    if (i < times.size()) {
      Write("onetime[" + std::to_string(i) + "]:" + times[i] + "\n");
    }
    if (i < services.size()) {
      Write("oneservice[" + std::to_string(i) + "]:" + services[i] + "\n");
    }
  }
  if (service_list == nullptr || time_list == nullptr || level == nullptr) {
    return;
  }

  for (size_t t = 0; t < times.size(); ++t) {
    Write("\n%%%%      timecount =  " + std::to_string(times.size()) +
          ";     time.now =" + std::to_string(t) + "\n");
    for (size_t s = 0; s < services.size(); ++s) {
      Write("%%%%      servicecount =  " + std::to_string(services.size()) +
            ";     service.now =" + std::to_string(s) + "\n");
      policyOrigin = {"user_policy",
                      "id",
                      id,
                      {{"user", userName},
                       {"service", services[s]},
                       {"time", times[t]},
                       {"action", *action}}};
      BuildRow([&] {
        RunServiceStep(*this, times[t], services[s], *action, auth, settings);
      });
    }
  }
}
