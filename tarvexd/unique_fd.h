// A move-only owner of a file descriptor.
#ifndef TARVEX_TARVEXD_UNIQUE_FD_H_
#define TARVEX_TARVEXD_UNIQUE_FD_H_

#include <unistd.h>

namespace tarvexd {

// Owns one descriptor (or none, -1) and closes it exactly once: on Reset,
// on assignment and on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_UNIQUE_FD_H_
