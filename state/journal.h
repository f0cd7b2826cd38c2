// The plug-in's own state on the gateway, shared by the plug-in and txhost:
// journals of the lines that each successful load applied, and the lock
// files that keep a load and an unload of the same thing apart.
//
// Layout, under TARVEX_ROOT (host/tarvex_root.h):
//   /var/lib/sysrulesloader/            mode 0700, never a link
//     journal/user_<NAME>_<ADDRESS>     one per user and address
//     journal/static                    the static filter
//     journal/marks                     the traffic-class marks
//     lock/addr-NN                      NN = hash of the address, 00..63
//     lock/static, lock/marks
// NAME and ADDRESS are encoded with EncodeStateName. Lock files are created
// once and never deleted, so that two processes always lock the same inode.
//
// A journal is a text file, mode 0600, written to a temporary name and
// renamed, never through a link:
//   sysrulesloader journal 1
//   boot <the kernel's boot id when it was written>
//   user <NAME>            (user journals: the fields of the login)
//   address <ADDRESS>
//   mac <MAC>
//   line <LINE>            one per applied line, in the order applied
// Every value is escaped with EscapeJournalText. A journal whose boot id is
// not the running kernel's is stale: netfilter did not survive the reboot.
#ifndef TARVEX_STATE_JOURNAL_H_
#define TARVEX_STATE_JOURNAL_H_

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/tarvex_root.h"

namespace txstate {

inline constexpr char kStateDir[] = "/var/lib/sysrulesloader";
inline constexpr char kJournalHeader[] = "sysrulesloader journal 1";
inline constexpr char kStaticJournal[] = "static";
inline constexpr char kMarksJournal[] = "marks";
inline constexpr unsigned kAddressLocks = 64;

// The folders as resolved under TARVEX_ROOT.
inline std::string StateDir() { return TarvexPath(kStateDir); }
inline std::string JournalDir() { return StateDir() + "/journal"; }
inline std::string LockDir() { return StateDir() + "/lock"; }

// `text` with every byte outside [A-Za-z0-9.:-] written as %XX (upper-case
// hex), so that any user name or address is one safe file name part.
inline std::string EncodeStateName(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// File name (inside JournalDir) of the journal of `name` at `address`.
inline std::string UserJournalName(std::string_view name,
                                   std::string_view address) {
  return "user_" + EncodeStateName(name) + "_" + EncodeStateName(address);
}

// File name (inside LockDir) of the lock that covers `address`: every
// command about one address (login, logout, purge) takes this lock.
inline std::string AddressLockName(std::string_view address) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : address) {
    hash ^= c;
    hash *= 16777619u;
  }
  char name[16];
  std::snprintf(name, sizeof name, "addr-%02u", hash % kAddressLocks);
  return name;
}

// The running kernel's boot id, or "" when it cannot be read.
inline std::string BootId() {
  std::string id;
  if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') id.push_back(char(c));
    std::fclose(f);
  }
  return id;
}

// Backslash, line feed, carriage return and the other control characters
// escaped ("\\", "\n", "\r", "\xHH"), so a value is always one line.
inline std::string EscapeJournalText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The inverse of EscapeJournalText; nullopt for a malformed escape.
inline std::optional<std::string> UnescapeJournalText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    char c = text[i];
    if (c == '\\') {
      out.push_back('\\');
    } else if (c == 'n') {
      out.push_back('\n');
    } else if (c == 'r') {
      out.push_back('\r');
    } else if (c == 'x') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

struct Journal {
  std::string boot;     // boot id at writing
  std::string user;     // user journals only
  std::string address;  // user journals only
  std::string mac;      // user journals only
  std::vector<std::string> lines;  // the applied lines, as queued
};

inline std::string FormatJournal(const Journal& j) {
  std::string text = std::string(kJournalHeader) + "\n";
  text += "boot " + EscapeJournalText(j.boot) + "\n";
  if (!j.user.empty() || !j.address.empty()) {
    text += "user " + EscapeJournalText(j.user) + "\n";
    text += "address " + EscapeJournalText(j.address) + "\n";
    text += "mac " + EscapeJournalText(j.mac) + "\n";
  }
  for (const std::string& line : j.lines) {
    text += "line " + EscapeJournalText(line) + "\n";
  }
  return text;
}

// The journal in `text`, or nullopt when it is not one (wrong header, an
// unknown key, a malformed escape).
inline std::optional<Journal> ParseJournal(std::string_view text) {
  Journal j;
  bool header = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!header) {
      if (line != kJournalHeader) return std::nullopt;
      header = true;
      continue;
    }
    if (line.empty()) continue;
    size_t blank = line.find(' ');
    std::string_view key = line.substr(0, blank);
    std::optional<std::string> value = UnescapeJournalText(
        blank == std::string_view::npos ? std::string_view()
                                        : line.substr(blank + 1));
    if (!value) return std::nullopt;
    if (key == "boot") {
      j.boot = *value;
    } else if (key == "user") {
      j.user = *value;
    } else if (key == "address") {
      j.address = *value;
    } else if (key == "mac") {
      j.mac = *value;
    } else if (key == "line") {
      j.lines.push_back(*value);
    } else {
      return std::nullopt;
    }
  }
  if (!header) return std::nullopt;
  return j;
}

// The line that takes back `line`: its first "-A" or "-I" word (the action
// after "iptables") replaced by "-D", blanks kept. A line without such a
// word is returned unchanged.
inline std::string InverseLine(const std::string& line) {
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    std::string_view word(line.data() + start, end - start);
    if (word == "-A" || word == "-I" || word == "--append" ||
        word == "--insert") {
      return line.substr(0, start) + "-D" + line.substr(end);
    }
    pos = end;
  }
  return line;
}

// Makes StateDir() and its two folders (mode 0700) where missing. False,
// with *error set, when one cannot be made, is not a real folder (a link
// is refused), or is another user's (root's is taken) or writable by
// group or others.
inline bool EnsureStateDirs(std::string* error) {
  const std::string root = StateDir();
  // The parents of the state folder may be missing in a fresh TARVEX_ROOT.
  std::string parent;
  for (size_t slash = root.find('/', 1); slash != std::string::npos;
       slash = root.find('/', slash + 1)) {
    parent = root.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) break;
  }
  for (const std::string& dir : {root, JournalDir(), LockDir()}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create " + dir + ": " + std::strerror(errno);
      return false;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = dir + " is not a folder (a link or a file stands there)";
      return false;
    }
    // Whoever can write it can swap journals and lock files.
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      *error = dir +
               " can be written by others than the daemon's user: chown it "
               "to that user and chmod 0700 it";
      return false;
    }
  }
  return true;
}

// Reads the journal at `path` without following a link. Returns 1 with *j
// filled, 0 when there is no journal, -1 with *error set when it cannot be
// read or is not a journal (something other than a regular file is there).
inline int ReadJournalFile(const std::string& path, Journal* j,
                           std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + " is not a regular file";
    return -1;
  }
  // Its lines are run: only a file of this user (or root) that no one else
  // can write is one this system wrote.
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    *error = path +
             " is not a journal of this system (owned by another user or "
             "writable by others); check the rules it lists and remove it";
    return -1;
  }
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  int read_errno = errno;
  ::close(fd);
  if (n < 0) {
    *error = "cannot read " + path + ": " + std::strerror(read_errno);
    return -1;
  }
  std::optional<Journal> parsed = ParseJournal(text);
  // Every line this system journals adds a rule: its take-back is a delete.
  // A line without "-A" or "-I" would be run as it stands.
  bool adds_only = parsed.has_value();
  for (size_t i = 0; adds_only && i < parsed->lines.size(); ++i) {
    const std::string& line = parsed->lines[i];
    adds_only = line.rfind("iptables ", 0) == 0 && InverseLine(line) != line;
  }
  if (!adds_only) {
    *error = path + " is not a journal of this system";
    return -1;
  }
  *j = std::move(*parsed);
  return 1;
}

// Writes `j` to `path` (mode 0600) through a temporary file in the same
// folder and a rename; a link at either name is never followed. False with
// *error set; `path` is then as it was.
inline bool WriteJournalFile(const std::string& path, const Journal& j,
                             std::string* error) {
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = FormatJournal(j);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + temp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temp + " to " + path + ": " +
             std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Removes the journal at `path` (a missing one is no error). False with
// *error set when it cannot be removed.
inline bool RemoveJournalFile(const std::string& path, std::string* error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  *error = "cannot remove " + path + ": " + std::strerror(errno);
  return false;
}

// An exclusive lock on LockDir()/name, held from construction to
// destruction (flock; released by the kernel when the process dies).
class StateLock {
 public:
  StateLock() = default;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits for the lock; false with *error set when the lock file cannot be
  // opened (the state folder must exist: EnsureStateDirs).
  bool Acquire(const std::string& name, std::string* error) {
    const std::string path = LockDir() + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (fd < 0) {
      *error = "cannot open lock " + path + ": " + std::strerror(errno);
      return false;
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      *error = "cannot lock " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
  }

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace txstate

#endif  // TARVEX_STATE_JOURNAL_H_
