// Test support: processes without a shell, temporary gateway roots, private
// databases on the test server, and network namespaces of the test's own.
//
// Environment (set by scripts/test):
//   TX_MYSQL_SOCKET   socket of the private MariaDB server
//   TX_REQUIRE_DB=1   a missing server fails the test instead of skipping it
//   TX_REQUIRE_NETNS=1  no right to make a namespace fails instead of skips
#ifndef TARVEX_TESTS_SUPPORT_HARNESS_H_
#define TARVEX_TESTS_SUPPORT_HARNESS_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace txtest {

struct ProcessResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs argv[0] (found on PATH when it has no '/') with `env` added to (or
// replacing in) this process's environment, `input` on its standard input;
// waits for it and captures both outputs. Never through a shell. An entry
// of `env` whose value is std::nullopt removes that variable.
using Env = std::map<std::string, std::optional<std::string>>;
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const Env& env = {}, const std::string& input = "");

// With TX_VALGRIND=1, RunProcess runs the project's own programs (txhost,
// command_host, ipbatch_driver, wherever they stand in argv, so also behind
// "ip netns exec") under valgrind memcheck: a leak or an invalid access
// makes the run exit with status 99, and valgrind's report is appended to
// its standard error. Standard output and error stay the program's own.
bool UnderValgrind();

// Splits text into lines (without their '\n'); a final empty line is dropped.
std::vector<std::string> Lines(const std::string& text);

std::string ReadFile(const std::string& path);  // "" when unreadable
void WriteFile(const std::string& path, const std::string& content,
               int mode = 0644);  // creates parent directories

// A temporary directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TARVEX_ROOT of the test's own. Write("/var/tarvex/pf/settings", ...)
// writes under the root; Path() resolves like the system does.
class GatewayRoot {
 public:
  GatewayRoot() = default;
  const std::string& path() const { return dir_.path(); }
  std::string Path(const std::string& absolute) const;
  void Write(const std::string& absolute, const std::string& content,
             int mode = 0644) const;
  std::string Read(const std::string& absolute) const;
  // Installs an executable shell script at `absolute` (under the root).
  void InstallScript(const std::string& absolute,
                     const std::string& body) const;

 private:
  TempDir dir_;
};

// A database of its own on the private server, created from sql/schema.sql
// with a unique name and dropped on destruction.
class TestDatabase {
 public:
  // nullptr when no server can be reached; *why says why.
  static std::unique_ptr<TestDatabase> Create(std::string* why);
  ~TestDatabase();

  const std::string& name() const { return name_; }
  const std::string& socket() const { return socket_; }

  // Runs one or more statements; a failing statement fails the test with
  // the server's message.
  void Exec(const std::string& sql);
  // Rows of a query; an SQL NULL is std::nullopt.
  std::vector<std::vector<std::optional<std::string>>> Query(
      const std::string& sql);

  // The contents of /var/tarvex/mysql/settings that reach this database.
  std::string SettingsText() const;
  // Writes them into `root`.
  void WriteSettings(const GatewayRoot& root) const;

 private:
  TestDatabase() = default;
  std::string name_;
  std::string socket_;
};

// A named network namespace of the test's own, with gateway/chains.rules
// loaded, deleted on destruction. Nothing outside it is touched.
class NetNamespace {
 public:
  // nullptr when a namespace cannot be made here; *why says why.
  static std::unique_ptr<NetNamespace> Create(std::string* why);
  ~NetNamespace();

  const std::string& name() const { return name_; }
  // argv run inside the namespace ("ip netns exec NAME ...").
  ProcessResult Exec(const std::vector<std::string>& argv, const Env& env = {},
                     const std::string& input = "") const;
  // "iptables-save -t table" inside the namespace.
  std::string Save(const std::string& table) const;
  // Every line of filter and mangle as iptables-save shows them, without its
  // dated comment lines: the namespace's whole rule state, to compare.
  std::vector<std::string> AllRules() const;
  // The "-A chain ..." lines of one chain, in order, as iptables-save shows.
  std::vector<std::string> ChainRules(const std::string& table,
                                      const std::string& chain) const;

 private:
  NetNamespace() = default;
  std::string name_;
};

// Runs txhost with `args` (options and command), TARVEX_ROOT set to `root`,
// optionally inside `ns`.
ProcessResult RunTxhost(const std::vector<std::string>& args,
                        const GatewayRoot& root, Env env = {},
                        const NetNamespace* ns = nullptr);

// Sets (or, with std::nullopt, removes) an environment variable of this
// process for its lifetime and restores the previous state on destruction.
// For in-process tests of code that reads TARVEX_ROOT or TARVEX_DRY_RUN.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Captures what this process writes to standard output (file descriptor 1,
// so both stdio and plain writes) from construction until Finish(), through
// a temporary file. Restores the previous standard output on Finish() or
// destruction, whichever comes first.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Everything written since construction; later calls return "".
  std::string Finish();

 private:
  TempDir dir_;
  int saved_fd_ = -1;
};

// What `run` writes to standard output, captured as StdoutCapture does.
std::string Stdout(const std::function<void()>& run);

// Lines of a TARVEX_IPBATCH_RECORD file.
std::vector<std::string> RecordedLines(const std::string& record_file);

// The report lines ("ipbatch: refused: LINE: MESSAGE") on an executor's
// standard error, whole and in order.
std::vector<std::string> Refusals(const std::string& err);

// `lines` and then "commit": what a record file holds after one commit of
// them.
std::vector<std::string> WithCommit(std::vector<std::string> lines);

// Whether `part` stands somewhere in `text`.
bool Contains(const std::string& text, const std::string& part);

std::string SourcePath(const std::string& relative);  // under the source tree

}  // namespace txtest

// Declares `var` as a TestDatabase of the test, or skips (fails with
// TX_REQUIRE_DB=1) when there is no server.
#define TX_DB_OR_SKIP(var)                                        \
  std::string var##_why;                                          \
  auto var = ::txtest::TestDatabase::Create(&var##_why);          \
  if (!var) {                                                     \
    if (::txtest::Required("TX_REQUIRE_DB")) FAIL() << var##_why; \
    GTEST_SKIP() << var##_why;                                    \
  }

// Same for a NetNamespace (TX_REQUIRE_NETNS=1).
#define TX_NETNS_OR_SKIP(var)                                        \
  std::string var##_why;                                             \
  auto var = ::txtest::NetNamespace::Create(&var##_why);             \
  if (!var) {                                                        \
    if (::txtest::Required("TX_REQUIRE_NETNS")) FAIL() << var##_why; \
    GTEST_SKIP() << var##_why;                                       \
  }

namespace txtest {
bool Required(const char* variable);  // the variable is "1"
}

#endif  // TARVEX_TESTS_SUPPORT_HARNESS_H_
