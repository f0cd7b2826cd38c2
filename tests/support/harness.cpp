// Processes, files and temporary directories of the tests.
#include "tests/support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Runs child processes and manages the files, environment variables and output redirection that
// tests need around them. RunProcess() spawns a child on three pipes, lets Exchange() move the
// data under a deadline, then reaps the child and turns its status into an exit code. RunTxhost()
// prepares arguments and environment for such a run and forces a dry run where nothing else
// contains the effects. The scoped types undo their changes in their destructors; the environment
// and standard output they alter belong to the whole process, so other threads see the changes
// too.
extern char** environ;

namespace txtest {
namespace {

namespace fs = std::filesystem;

// A child that runs longer than this is killed: a hanging command must fail
// its test, not the whole suite's time budget.
constexpr int kProcessTimeoutSeconds = 120;

// A file descriptor closed on every path.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() { Reset(-1); }
  // Closes the old descriptor before storing the new one, so `fd` must not be the descriptor
  // already held.
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe, closed on exec in this process's other children.
struct Pipe {
  Fd read;
  Fd write;
  bool Open() {
    int fds[2];
    // The child keeps only the copies that RunProcess() makes with dup2, which do not carry the
    // close-on-exec flag. A stray write end in another child would hold back end-of-file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return true;
  }
};

// This process's environment with `changes` applied, as "KEY=VALUE" texts.
std::vector<std::string> MergedEnvironment(const Env& changes) {
  // The map leaves one entry per name. Splitting at the first '=' keeps later ones in the value,
  // so X=a=b is stored as X with the value a=b.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) {
    if (value) {
      merged[key] = *value;
    } else {
      merged.erase(key);
    }
  }
  std::vector<std::string> result;
  for (const auto& [key, value] : merged) result.push_back(key + "=" + value);
  return result;
}

// The pointers refer into `texts`, so the strings must stay alive and unchanged while they are
// used. The final null pointer ends the array for the spawn call.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Feeds `input` to `in` and drains `out` and `err` until both are closed or
// `deadline` passes. Returns false on timeout.
bool Exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& input,
              ProcessResult* result,
              std::chrono::steady_clock::time_point deadline) {
  size_t written = 0;
  // With nothing to send, closing at once gives the child its end-of-file.
  if (input.empty()) in.write.Close();
  // A blocking write larger than the pipe's free space could wait for a child that is itself
  // waiting for its output to be read, and neither would go on.
  if (in.write.get() >= 0) SetNonBlocking(in.write.get());
  char chunk[65536];
  // Unwritten input does not keep the loop going, because a child may finish without reading all
  // of it.
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    pollfd fds[3];
    int count = 0;
    struct Slot {
      Fd* fd;
      // Null marks the input pipe, which is written rather than read.
      std::string* sink;
    } slots[3];
    auto add = [&](Fd& fd, short events, std::string* sink) {
      if (fd.get() < 0) return;
      fds[count] = {fd.get(), events, 0};
      slots[count] = {&fd, sink};
      ++count;
    };
    add(in.write, POLLOUT, nullptr);
    add(out.read, POLLIN, &result->out);
    add(err.read, POLLIN, &result->err);

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // poll() takes a negative timeout as no limit, so an expired deadline has to return before the
    // call.
    if (left <= 0) return false;
    int ready = ::poll(fds, count, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;  // timed out
    if (ready < 0) return true;    // poll itself failed: give up reading

    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (slots[i].sink == nullptr) {
        ssize_t n =
            ::write(fds[i].fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // Closing after the last byte tells the child that the input has ended. An error or
        // hang-up means nobody will read the rest, while EAGAIN and EINTR leave the pipe open for
        // another round.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
            written == input.size() || (fds[i].revents & (POLLERR | POLLHUP))) {
          slots[i].fd->Close();
        }
      } else {
        // A hang-up can be reported while data is still in the pipe, so the slot is closed on a
        // read of zero bytes or a real error, not on the event itself.
        ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) {
          slots[i].sink->append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          slots[i].fd->Close();
        }
      }
    }
  }
  return true;
}

bool IsOwnProgram(const std::string& path) {
#ifdef TX_COMMAND_HOST
  if (path == TX_COMMAND_HOST) return true;
#endif
  return path == TX_TXHOST || path == TX_IPBATCH_DRIVER;
}

// Puts valgrind in front of the first of the project's programs in `args`,
// its reports going to files in `logs`. False when there is none.
bool WrapInValgrind(std::vector<std::string>* args, const std::string& logs) {
  // For "ip netns exec NAME txhost", valgrind goes in directly before txhost, so it checks that
  // program and not ip.
  auto program = std::find_if(args->begin(), args->end(), IsOwnProgram);
  if (program == args->end()) return false;
  // By its full path: behind "ip netns exec" the program's own PATH holds.
  std::string valgrind = "valgrind";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Walks PATH entry by entry, skipping empty entries as in /a::/b. If none holds an executable
  // valgrind, the bare name remains.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = dirs.substr(start, end - start) + "/valgrind";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
      valgrind = candidate;
      break;
    }
    start = end + 1;
  }
  args->insert(
      program,
      {valgrind, "-q", "--error-exitcode=99", "--leak-check=full",
       "--errors-for-leak-kinds=definite,indirect",
       "--show-leak-kinds=definite,indirect", "--child-silent-after-fork=yes",
       "--log-file=" + logs + "/valgrind.%p"});
  return true;
}

// Everything valgrind wrote into `logs`.
std::string ValgrindReports(const std::string& logs) {
  std::string reports;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(logs, ignored)) {
    std::string text = ReadFile(entry.path());
    // With -q a run without errors leaves an empty log, which must not show up as a report.
    if (!text.empty()) reports += "valgrind report:\n" + text;
  }
  return reports;
}

}  // namespace

bool UnderValgrind() { return Required("TX_VALGRIND"); }

// Failures come back as results: exit code 127 for an empty argv or a failed spawn, -1 when a pipe
// cannot be made, and 128 plus the signal number for a killed child, so SIGKILL gives 137.
ProcessResult RunProcess(const std::vector<std::string>& argv, const Env& env,
                         const std::string& input) {
  ProcessResult result;
  if (argv.empty()) {
    result.exit_code = 127;
    result.err = "RunProcess: empty argument vector\n";
    return result;
  }
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) {
    result.err = std::string("RunProcess: pipe: ") + std::strerror(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // The child starts with default signal handling (a test runner may ignore
  // SIGPIPE) and in a process group of its own so a timeout kills it whole.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 stands for a new group numbered like the child's pid, which is what lets kill(-pid)
  // reach the descendants that stay in it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args(argv);
  // Lives until the function returns, so the reports can be read before the directory is removed.
  // It is reset when no project program stands in `args`, and then no reports are collected.
  std::optional<TempDir> valgrind_logs;
  if (UnderValgrind()) {
    valgrind_logs.emplace();
    if (!WrapInValgrind(&args, valgrind_logs->path())) valgrind_logs.reset();
  }
  std::vector<std::string> environment = MergedEnvironment(env);
  // Taken only after the valgrind arguments are in place, since inserting into `args` can move the
  // strings.
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(environment);
  pid_t pid = -1;
  // posix_spawnp() returns the error number instead of setting errno, hence strerror(spawned)
  // below.
  int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, &attr,
                             arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up the child's ends: while it held a write end itself, the outputs would
  // never reach end-of-file.
  in.read.Close();
  out.write.Close();
  err.write.Close();
  if (spawned != 0) {
    result.exit_code = 127;
    result.err = "cannot run " + args[0] + ": " + std::strerror(spawned) + "\n";
    return result;
  }

  // Writing into a child that has already exited must not kill the test.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(kProcessTimeoutSeconds);
  bool finished = Exchange(in, out, err, input, &result, deadline);
  ::sigaction(SIGPIPE, &previous, nullptr);
  if (!finished) {
    ::kill(-pid, SIGKILL);
    result.err += "RunProcess: " + args[0] + " killed after " +
                  std::to_string(kProcessTimeoutSeconds) + " seconds\n";
  }

  int status = 0;
  // The child is reaped after a timeout as well, so it leaves no zombie and its status shows the
  // kill.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  if (valgrind_logs) result.err += ValgrindReports(valgrind_logs->path());
  return result;
}

// The text "a\n\nb\n" gives a, an empty line and b. A last line without a newline is kept, and
// empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces existing content. The separate chmod gives the file exactly `mode`, whatever the umask
// is, and applies to a file that already existed.
void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::error_code ignored;
  fs::path parent = fs::path(path).parent_path();
  // An error here is ignored because opening the file then fails, which is reported below.
  if (!parent.empty()) fs::create_directories(parent, ignored);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << path;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/tx_test_XXXXXX";
  // mkdtemp() replaces the six X characters in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

// Both /etc/x and etc/x map to etc/x under the root, and an empty path gives the root itself.
std::string GatewayRoot::Path(const std::string& absolute) const {
  if (!absolute.empty() && absolute[0] != '/') return path() + "/" + absolute;
  return path() + absolute;
}

void GatewayRoot::Write(const std::string& absolute, const std::string& content,
                        int mode) const {
  WriteFile(Path(absolute), content, mode);
}

std::string GatewayRoot::Read(const std::string& absolute) const {
  return ReadFile(Path(absolute));
}

void GatewayRoot::InstallScript(const std::string& absolute,
                                const std::string& body) const {
  std::string script = body.rfind("#!", 0) == 0 ? body : "#!/bin/sh\n" + body;
  Write(absolute, script, 0755);
}

ProcessResult RunTxhost(const std::vector<std::string>& args,
                        const GatewayRoot& root, Env env,
                        const NetNamespace* ns) {
  std::vector<std::string> argv = {TX_TXHOST, "--plugin", TX_PLUGIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // Overwrites any TARVEX_ROOT from the caller, so `root` decides.
  env["TARVEX_ROOT"] = root.path();
  if (ns == nullptr) {
    // Outside a namespace of the test's own nothing may be applied: unless
    // the call records or dry-runs already, it dry-runs.
    auto effective = [&env](const char* name) -> std::string {
      auto it = env.find(name);
      // An entry in `env` counts even when it is std::nullopt: RunProcess() will remove that
      // variable, so the inherited value must not be consulted.
      if (it != env.end()) return it->second.value_or("");
      const char* value = std::getenv(name);
      return value != nullptr ? value : "";
    };
    // TARVEX_DRY_RUN=0 without a record file is therefore overwritten with 1.
    if (effective("TARVEX_DRY_RUN") != "1" &&
        effective("TARVEX_IPBATCH_RECORD").empty()) {
      env["TARVEX_DRY_RUN"] = "1";
    }
    return RunProcess(argv, env);
  }
  return ns->Exec(argv, env);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before the change, since setenv() may invalidate the pointer. previous_ stays empty for
  // an unset variable, which differs from one set to empty text. Nested scopes for one name must
  // end in reverse order.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

StdoutCapture::StdoutCapture() {
  // Text buffered before the capture belongs to the old output and would otherwise land in the
  // file.
  std::fflush(stdout);
  int file = ::open((dir_.path() + "/stdout").c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) {
    ADD_FAILURE() << "cannot capture standard output: " << std::strerror(errno);
    return;
  }
  saved_fd_ = ::dup(1);
  ::dup2(file, 1);
  ::close(file);
}

StdoutCapture::~StdoutCapture() { Finish(); }

// A saved_fd_ of -1 means that nothing is being captured, so the destructor's call after an
// explicit one does nothing. The flush must precede the switch back, or buffered text would miss
// the file.
std::string StdoutCapture::Finish() {
  if (saved_fd_ < 0) return "";
  std::fflush(stdout);
  ::dup2(saved_fd_, 1);
  ::close(saved_fd_);
  saved_fd_ = -1;
  return ReadFile(dir_.path() + "/stdout");
}

// If `run` throws, the destructor of `capture` still restores standard output.
std::string Stdout(const std::function<void()>& run) {
  StdoutCapture capture;
  run();
  return capture.Finish();
}

// A missing record file gives no lines, just like an empty one.
std::vector<std::string> RecordedLines(const std::string& record_file) {
  return Lines(ReadFile(record_file));
}

std::vector<std::string> Refusals(const std::string& err) {
  std::vector<std::string> refused;
  for (const std::string& line : Lines(err)) {
    // rfind() from position 0 matches only at the start of the line, so the phrase further in does
    // not count.
    if (line.rfind("ipbatch: refused: ", 0) == 0) refused.push_back(line);
  }
  return refused;
}

std::vector<std::string> WithCommit(std::vector<std::string> lines) {
  lines.push_back("commit");
  return lines;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string SourcePath(const std::string& relative) {
  return std::string(TX_SOURCE_DIR) + "/" + relative;
}

// Only the exact text 1 counts; an unset variable, empty text or "true" gives false.
bool Required(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace txtest
