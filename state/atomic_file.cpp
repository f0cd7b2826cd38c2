/*
 * Reads, replaces and removes state files, reporting failures as a Status that names the path.
 * ReadStateFile opens the file once and makes its checks and reads on that descriptor.
 * WriteFileAtomically fills a temporary file beside the target and renames it, so a reader finds
 * the old or the new text, not a part. The Fd class closes the descriptors on early returns.
 */
#include "state/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/write_all.h"

namespace txstate {

namespace {

// A descriptor closed on every return.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor a second time.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; false (errno set) when the close reports a failure.
  bool Close() {
    // fd_ becomes -1 before the close, so the destructor does not close the number again, even
    // when this close fails.
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string Errno() { return std::strerror(errno); }

}  // namespace

StatusOr<std::optional<std::string>> ReadStateFile(const std::string& path,
                                                   size_t limit) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer. O_NOFOLLOW makes a link as the
  // last path component fail with ELOOP, which is reported apart below.
  Fd fd(::open(path.c_str(),
               O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) {
      return Status::Error(path +
                           " is a link, not a file this system wrote; see "
                           "where it points and remove it");
    }
    return Status::Error("cannot open " + path + ": " + Errno());
  }
  struct stat st;
  // Checks the opened descriptor, not the path, so the answers hold for the file that is read even
  // if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return Status::Error("cannot read " + path + ": " + Errno());
  }
  if (!S_ISREG(st.st_mode)) {
    return Status::Error(path +
                         " is not a regular file (a FIFO, device or folder "
                         "stands there); remove it");
  }
  if (st.st_nlink != 1) {
    return Status::Error(path + " has " + std::to_string(st.st_nlink) +
                         " links, not one: it is not a file this system "
                         "wrote; check the rules it lists and remove it");
  }
  // Its lines are run: only a file of this user (or root) that no one else
  // can write is one this system wrote.
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status::Error(path +
                         " is not a journal of this system (owned by another "
                         "user or writable by others); check the rules it "
                         "lists and remove it");
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    return Status::Error(path + " is larger than " +
                         std::to_string(limit >> 20) +
                         " MiB, far more than this system writes; check the "
                         "rules it lists and remove it");
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // The size may change under us: read up to one byte past the limit.
  for (;;) {
    // A 3-byte file can fill its buffer in one read; the buffer then grows by 4096, the next read
    // returns 0, and the resize below cuts the text back to 3 bytes.
    if (done == text.size()) {
      if (text.size() > limit) break;
      text.resize(text.size() + 4096);
    }
    ssize_t n = ::read(fd.get(), &text[done], text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error("cannot read " + path + ": " + Errno());
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  if (text.size() > limit) {
    return Status::Error(path + " is larger than " +
                         std::to_string(limit >> 20) +
                         " MiB, far more than this system writes; check the "
                         "rules it lists and remove it");
  }
  return std::optional<std::string>(std::move(text));
}

Status WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  // O_EXCL fails if anything stands at the name again after the unlink, so the file written is a
  // new one.
  Fd fd(::open(temp.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return Status::Error("cannot write " + temp + ": " + Errno());
  }
  // A process that dies after the rename leaves the whole text: the page
  // cache outlives it. (A power loss is not guarded against.)
  if (!TarvexWriteAll(fd.get(), text.data(), text.size()) || !fd.Close()) {
    // The reason is built first, because unlink may change errno.
    Status failure = Status::Error("cannot write " + temp + ": " + Errno());
    ::unlink(temp.c_str());
    return failure;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Status failure =
        Status::Error("cannot rename " + temp + " to " + path + ": " + Errno());
    ::unlink(temp.c_str());
    return failure;
  }
  return Status();
}

Status RemoveStateFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Status();
  return Status::Error("cannot remove " + path + ": " + Errno());
}

}  // namespace txstate
