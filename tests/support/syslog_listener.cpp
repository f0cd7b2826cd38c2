/*
 * Receives log lines on a bound Unix datagram socket and splits a line into its fields.
 * Construction binds the path, so a listener has to exist before the program that logs runs.
 * Datagrams then wait in the kernel's queue until Take drains them. SyslogFields uses no socket
 * and parses one line at a time.
 */
#include "tests/support/syslog_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace txtest {

SyslogListener::SyslogListener(const std::string& root)
    : path_(root + "/dev/log") {
  ::mkdir((root + "/dev").c_str(), 0755);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero too, hence >=. On this return fd_ stays -1, which
  // makes Take give an empty list.
  if (path_.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path_;
    return;
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot bind " << path_ << ": " << std::strerror(errno);
  }
}

SyslogListener::~SyslogListener() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> SyslogListener::Take() {
  std::vector<std::string> lines;
  if (fd_ < 0) return lines;
  std::vector<char> buffer(65536);
  for (;;) {
    // MSG_DONTWAIT makes an empty queue an error return, which ends the loop instead of blocking.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) break;
    lines.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return lines;
}

std::map<std::string, std::string> SyslogFields(const std::string& line) {
  std::map<std::string, std::string> fields;
  size_t head = line.find("]: ");
  if (line.find(" sysrulesloader[") == std::string::npos ||
      head == std::string::npos) {
    return fields;
  }
  size_t i = head + 3;
  while (i < line.size()) {
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = line.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // A backslash is dropped and the character after it kept, so an escaped quote doesn't end
        // the value.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      ++i;  // the closing quote
    } else {
      while (i < line.size() && line[i] != ' ') value += line[i++];
    }
    fields[key] = value;
    if (i < line.size() && line[i] == ' ') ++i;
  }
  return fields;
}

}  // namespace txtest
