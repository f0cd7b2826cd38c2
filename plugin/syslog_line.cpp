/*
 * Builds a syslog line of key=value fields and sends a finished datagram to the local syslog
 * socket. FormatSyslogLine passes each value through QuoteSyslogValue, which escapes line breaks
 * and quotes so that one value cannot pass for several fields or lines. Sending is a separate,
 * single attempt that reports failure as false and neither waits nor retries.
 */
#include "plugin/syslog_line.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/tarvex_root.h"

namespace {

// Empty values are not plain, so they appear as "" rather than as nothing after the '='. Bytes
// from 0x7f up also force quotes.
bool Plain(const std::string& value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '=') {
      return false;
    }
  }
  return true;
}

// Closes the socket on every return.
class SocketFd {
 public:
  SocketFd() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string QuoteSyslogValue(const std::string& value) {
  if (Plain(value)) return value;
  std::string quoted = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
      case '\\':
        quoted += '\\';
        quoted += static_cast<char>(c);
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        // Other control bytes become four characters, such as \x1b for byte 0x1b; hex[5] leaves
        // room for the terminator. Bytes from 0x80 up are copied unchanged, which keeps UTF-8 text
        // intact.
        if (c < ' ' || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          quoted += hex;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

std::string FormatSyslogLine(const std::vector<SyslogField>& fields,
                             bool failed, std::time_t when, long pid) {
  // Facility and severity share one number: daemon is 24, so a failure gives 24 | 3 = 27 and a
  // success 24 | 6 = 30.
  const int pri = LOG_DAEMON | (failed ? LOG_ERR : LOG_INFO);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&when, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
  }
  // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about a
  // chain of operator+ that starts with a literal.
  std::string line = "<";
  line += std::to_string(pri);
  line += ">";
  line += stamp;
  line += " sysrulesloader[";
  line += std::to_string(pid);
  line += "]:";
  for (const SyslogField& f : fields) {
    line += " " + f.key + "=" + QuoteSyslogValue(f.value);
  }
  return line;
}

bool SendSyslogDatagram(const std::string& datagram) {
  const std::string path = TarvexPath(kSyslogSocket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, since the copy below includes the terminating NUL.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  SocketFd fd;
  if (fd.get() < 0) return false;
  // MSG_DONTWAIT makes a full receiver queue an immediate failure instead of blocking the caller.
  ssize_t sent = ::sendto(
      fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
      reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return sent == static_cast<ssize_t>(datagram.size());
}
