#include "tarvexd/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "tarvexd/cpu_watch.h"
#include "tarvexd/unique_fd.h"

extern char** environ;

namespace tarvexd {

namespace {

// A pipe whose ends are close-on-exec and never 0, 1 or 2, so that dup2
// onto the child's standard descriptors cannot clash with them.
bool MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    int moved = fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    end = UniqueFd(moved);
  }
  *read_end = std::move(ends[0]);
  *write_end = std::move(ends[1]);
  return true;
}

// A started child, leader of its own process group, reaped exactly once.
// If it was never waited for (an early exit of the caller), its group is
// killed and it is reaped on destruction.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      Wait();
    }
  }

  // Ends a hung child: SIGKILL to `descendants` (found while the child
  // lived, so that those that left its group go too) and to the child's
  // group, then reaps the child. Returns the status as Wait() does.
  int Kill(const std::vector<pid_t>& descendants) {
    for (pid_t descendant : descendants) kill(descendant, SIGKILL);
    kill(-pid_, SIGKILL);
    return Wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status, or 128 + signal number.
  int Wait() {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0) return -1;
    return Decode(status);
  }

 private:
  static int Decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  pid_t pid_;
};

// Spawn attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Blocks SIGPIPE on this thread while alive; a SIGPIPE raised meanwhile by a
// write to a closed pipe is discarded instead of ending the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool blocked_ = false;
  bool was_pending_ = false;
};

// Writes as much of the remaining input as the pipe takes without blocking.
// Returns false when the input is done with (all written, or the reader
// has gone).
bool WriteSome(int fd, const std::vector<std::string_view>& input,
               size_t* piece, size_t* offset) {
  while (*piece < input.size()) {
    struct iovec iov[IOV_MAX];
    int count = 0;
    for (size_t i = *piece; i < input.size() && count < IOV_MAX; ++i) {
      size_t skip = i == *piece ? *offset : 0;
      if (input[i].size() == skip) continue;
      iov[count].iov_base = const_cast<char*>(input[i].data() + skip);
      iov[count].iov_len = input[i].size() - skip;
      ++count;
    }
    if (count == 0) {
      *piece = input.size();
      break;
    }
    ssize_t written = writev(fd, iov, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;  // EPIPE: the program stopped reading
    }
    size_t left = static_cast<size_t>(written);
    while (*piece < input.size() && left > 0) {
      size_t rest = input[*piece].size() - *offset;
      if (left < rest) {
        *offset += left;
        left = 0;
      } else {
        left -= rest;
        ++*piece;
        *offset = 0;
      }
    }
    while (*piece < input.size() && input[*piece].size() == *offset) {
      ++*piece;
      *offset = 0;
    }
  }
  return false;
}

// Appends what is readable on fd to *sink; false at end of file or error.
bool ReadSome(int fd, std::string* sink) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sink->append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::string FindExecutable(const std::string& program) {
  auto executable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    return executable(program) ? program : "";
  }
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    if (end > start) {  // an empty entry (the current folder) is not used
      std::string candidate = folders.substr(start, end - start);
      candidate.push_back('/');
      candidate.append(program);
      if (executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return "";
}

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string_view>& input,
                         int timeout_seconds) {
  ProgramResult result;
  // Asked before the spawn, so that a missing program is told apart from
  // one that ran and failed also where the spawn is a fork whose child
  // cannot tell its parent (under valgrind: such a child exits 127).
  if (!argv.empty() && FindExecutable(argv[0]).empty()) {
    result.start_error = ENOENT;
    return result;
  }
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (argv.empty() || !MakePipe(&in_read, &in_write) ||
      !MakePipe(&out_read, &out_write) || !MakePipe(&err_read, &err_write)) {
    result.start_error = argv.empty() ? EINVAL : errno;
    return result;
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(setup.actions(), in_read.get(),
                                   STDIN_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), out_write.get(),
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), err_write.get(),
                                   STDERR_FILENO);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  posix_spawnattr_setpgroup(setup.attr(), 0);
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETSIGDEF |
                                             POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(),
                        args.data(), environ);
  if (rc != 0) {
    result.start_error = rc;
    return result;
  }
  Child child(pid);
  result.started = true;
  std::optional<CpuWatch> watch;
  if (timeout_seconds > 0) watch.emplace(pid, timeout_seconds);
  in_read.Reset();
  out_write.Reset();
  err_write.Reset();

  {
    SigpipeGuard guard;
    fcntl(in_write.get(), F_SETFL, fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);
    size_t piece = 0, offset = 0;
    if (!WriteSome(in_write.get(), input, &piece, &offset)) in_write.Reset();
    while (in_write.valid() || out_read.valid() || err_read.valid()) {
      struct pollfd fds[3];
      nfds_t count = 0;
      UniqueFd* owners[3];
      if (in_write.valid()) {
        fds[count] = {in_write.get(), POLLOUT, 0};
        owners[count++] = &in_write;
      }
      if (out_read.valid()) {
        fds[count] = {out_read.get(), POLLIN, 0};
        owners[count++] = &out_read;
      }
      if (err_read.valid()) {
        fds[count] = {err_read.get(), POLLIN, 0};
        owners[count++] = &err_read;
      }
      int wait_ms = watch ? watch->MillisecondsToNextLook() : -1;
      int ready = wait_ms == 0 ? 0 : poll(fds, count, wait_ms);
      if (watch && watch->Hung()) {
        result.timed_out = true;
        break;
      }
      if (ready == 0) continue;
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        UniqueFd* owner = owners[i];
        if (owner == &in_write) {
          if ((fds[i].revents & (POLLERR | POLLHUP)) != 0 ||
              !WriteSome(in_write.get(), input, &piece, &offset)) {
            in_write.Reset();
          }
        } else {
          std::string* sink = owner == &out_read ? &result.out : &result.err;
          if (!ReadSome(owner->get(), sink)) owner->Reset();
        }
      }
    }
    // After a failed poll: closing our ends lets the child finish.
    in_write.Reset();
    out_read.Reset();
    err_read.Reset();
  }
  // A child that closed its outputs may still run: it is watched the same
  // way.
  while (!result.timed_out && watch) {
    siginfo_t info = {};
    int rc = waitid(P_PID, static_cast<id_t>(pid), &info,
                    WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || info.si_pid != 0) break;  // ended: Wait() reaps it
    if (watch->Hung()) {
      result.timed_out = true;
      break;
    }
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  result.status =
      result.timed_out ? child.Kill(watch->Descendants()) : child.Wait();
  return result;
}

}  // namespace tarvexd
