/*
 * Probes a settings file by opening and examining it, then passes the caller's original path to
 * ConfigVAR, which does the reading. The probe is what separates a missing file from one that
 * exists but cannot be read.
 */
#include "plugin/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/tarvex_root.h"
#include "plugin/exception.h"

namespace {

[[noreturn]] void CannotRead(const std::string& path, const char* why) {
  throw Exception("cannot read settings file " + path + ": " + why);
}

}  // namespace

ConfigVAR ReadSettingsFile(const char* path) {
  const std::string resolved = TarvexPath(path);
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang; with it the open succeeds
  // and the file type test rejects the FIFO.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      CannotRead(resolved, std::strerror(errno));
    }
    return ConfigVAR(path, "=");
  }
  struct stat st;
  // errno is saved now because close() may overwrite it.
  int stat_error = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  if (stat_error != 0) CannotRead(resolved, std::strerror(stat_error));
  if (S_ISDIR(st.st_mode)) CannotRead(resolved, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) CannotRead(resolved, "not a regular file");
  return ConfigVAR(path, "=");
}
