// Writing a whole buffer to a descriptor, for the host library and the
// plug-in alike.
#ifndef TARVEX_HOST_WRITE_ALL_H_
#define TARVEX_HOST_WRITE_ALL_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes the `size` bytes at `data` to `fd`, resuming after short writes
// and interrupted calls. True when every byte was written; false when a
// write failed (errno tells why) or wrote nothing; part of the bytes may
// have been written then.
inline bool TarvexWriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

#endif  // TARVEX_HOST_WRITE_ALL_H_
