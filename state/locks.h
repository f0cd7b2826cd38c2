// The lock files that keep two commands about the same thing apart: every
// command about one address or MAC (login, logout, purge) takes the lock of
// its key, the static and the marks commands one each.
#ifndef TARVEX_STATE_LOCKS_H_
#define TARVEX_STATE_LOCKS_H_

#include <string>
#include <string_view>

#include "plugin/status.h"

namespace txstate {

inline constexpr unsigned kAddressLocks = 64;

// File name (inside LockDir) of the lock that covers `key` (an address, a
// range, or "mac-" and a normalised MAC).
std::string AddressLockName(std::string_view key);

// An exclusive lock on LockDir()/name, held from Acquire to destruction
// (flock; released by the kernel when the process dies). Lock files are
// created once and never deleted, so two processes always lock one inode.
class StateLock {
 public:
  StateLock() = default;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  ~StateLock();

  // Takes the lock `name`, waiting at most `wait_seconds` (0: only tries).
  // Fails when the lock file cannot be opened (the state folder must exist:
  // EnsureStateDirs), or, naming the lock, when another command still holds
  // it once the wait is over; no lock is held then.
  [[nodiscard]] Status Acquire(const std::string& name, int wait_seconds);

  bool held() const { return fd_ >= 0; }

  // Whether the last Acquire failed because another command held the lock
  // for the whole wait.
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

}  // namespace txstate

#endif  // TARVEX_STATE_LOCKS_H_
