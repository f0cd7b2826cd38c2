/*
 * Maps a key to one of a fixed set of lock file names and holds an exclusive flock on such a file.
 * Acquire opens the file and polls until it gets the lock or the wait is over; the descriptor in
 * fd_ then is the lock, and closing it gives the lock up. Moving a StateLock hands that descriptor
 * on.
 */
#include "state/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "state/state_dirs.h"

namespace txstate {

// Keys may share a name and then wait for each other. All processes must compute the same name, so
// the hash must stay stable: "a" hashes to 0xe40c292c, % 64 is 44, giving "addr-44".
std::string AddressLockName(std::string_view key) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 16777619u;
  }
  std::string name = "addr-00";
  const unsigned n = hash % kAddressLocks;
  name[5] = static_cast<char>('0' + n / 10);
  name[6] = static_cast<char>('0' + n % 10);
  return name;
}

StateLock::StateLock(StateLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so just one object closes the descriptor.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status StateLock::Acquire(const std::string& name, int wait_seconds) {
  const std::string path = LockDir() + "/" + name;
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Status::Error("cannot open lock " + path + ": " +
                         std::strerror(errno));
  }
  busy_ = false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(wait_seconds);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      // The message is built before close, which may change errno.
      Status failure =
          Status::Error("cannot lock " + path + ": " + std::strerror(errno));
      ::close(fd);
      return failure;
    }
    // Tested after a try, so wait_seconds of 0 still makes one attempt.
    if (Clock::now() >= deadline) {
      ::close(fd);
      busy_ = true;
      return Status::Error("lock " + path +
                           ": another command holds it (waited " +
                           std::to_string(wait_seconds) +
                           " s, LOCK_WAIT); run the command again when it "
                           "has ended");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Status();
}

}  // namespace txstate
