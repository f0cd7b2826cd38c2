// txhost: our stand-in for the gateway's command daemon. Loads the plug-in,
// asks it for its commands, and runs one of them by name.
//
//   txhost [--plugin PATH] [--dry-run] [--quiet] COMMAND [ARG...]
//   txhost [--plugin PATH] --list
//   txhost check [--policy] [--json] | setup-chains | show [--json] WHO |
//          purge WHO | sessions [--json] | verify [--json] [--repair
//          [--dry-run]]
//   txhost explain --from ADDRESS --to ADDRESS [...]
//   txhost --version
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "host/command_record.h"
#include "txhost/operator.h"

namespace {

// Kept apart from 0 and 1, which are a command's own results, so that a script can tell a failed
// command from one that was never run to its end.
const int kUsageError = 2;

using LoadFunction = int (*)(std::vector<CommandFunctionPair>&);

// Printed to standard output for --help and to standard error after a bad call. The text is
// written by hand, so a change to the options in ParseOptions has to be made here as well.
const char kUsage[] =
    "usage: txhost [--plugin PATH] [--dry-run] [--quiet] COMMAND [ARG...]\n"
    "       txhost [--plugin PATH] --list\n"
    "       txhost check [--policy] [--json] | setup-chains | show [--json] "
    "WHO | purge WHO\n"
    "       txhost sessions [--json]\n"
    "       txhost verify [--json] [--repair [--dry-run]]\n"
    "       txhost explain --from ADDRESS [--mac MAC] --to ADDRESS "
    "[--proto tcp|udp|icmp]\n"
    "                      [--dport N] [--sport N] [--in IF] [--out IF]\n"
    "                      [--at 'YYYY-MM-DD HH:MM'] [--json]\n"
    "       txhost --help | --version\n"
    "\n"
    "Loads the rule loader plug-in, asks it for its commands and runs\n"
    "COMMAND with ARGs. The plug-in's traces go to standard output, the\n"
    "reply to standard error as \"reply: TEXT\"; the exit status is the\n"
    "command's result (0 or 1), or 2 when the command could not be run.\n"
    "\n"
    "  --plugin PATH  the plug-in (default: libsysrulesloader.so beside "
    "txhost)\n"
    "  --dry-run      set TARVEX_DRY_RUN=1: print rules and programs, apply "
    "nothing\n"
    "  --quiet        send the plug-in's traces to /dev/null (dry-run lines\n"
    "                 are still printed)\n"
    "  --list         print the registered commands, one per line\n"
    "  --version      print the version\n"
    "\n"
    "Operator commands (see txhost(1)):\n"
    "  check          self-check: settings, database, chains, folders, "
    "helpers,\n"
    "                 iptables, time zone; --json for monitoring;\n"
    "                 --policy: every stored value a command would refuse\n"
    "  setup-chains   create the gateway's chains where missing and hook "
    "them once\n"
    "  show WHO       the rules and journals of an address, a range, a MAC or "
    "a\n"
    "                 user; --json for scripts\n"
    "  purge WHO      remove every user rule, journal and l7rule row of "
    "WHO\n"
    "  sessions       every session the journals hold, with its rules, "
    "counters\n"
    "                 and l7rule rows, then what no journal holds; --json\n"
    "  verify         the journals against the chains: exit 0 agree, 1 "
    "drift,\n"
    "                 2 cannot tell; --repair mends, --dry-run prints it\n"
    "  explain        which installed rule decides a packet, and the policy\n"
    "                 rows it came from\n";

// The directory of this executable, with a trailing '/', or "" if unknown.
std::string ExecutableDir() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string path(buf.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // Keeping the slash lets the caller append a file name directly: "/usr/bin/txhost" gives
  // "/usr/bin/".
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Closes the plug-in on every exit path.
class PluginHandle {
 public:
  explicit PluginHandle(void* handle) : handle_(handle) {}
  ~PluginHandle() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // A copy would call dlclose a second time on the same handle.
  PluginHandle(const PluginHandle&) = delete;
  PluginHandle& operator=(const PluginHandle&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_;
};

// Points standard output at /dev/null while alive and restores it after.
// The original standard output stays open (close-on-exec) for the dry-run
// lines, named to the plug-in and the executor as TARVEX_DRY_RUN_FD.
class SilencedStdout {
 public:
  SilencedStdout() {
    // Text still in the buffer belongs to the real standard output; unless it is flushed now, it
    // would end up in /dev/null.
    std::fflush(stdout);
    // The lowest descriptor allowed is 3, so the copy cannot land on 0, 1 or 2 even when one of
    // them is closed.
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (saved_ >= 0) {
      setenv("TARVEX_DRY_RUN_FD", std::to_string(saved_).c_str(), 1);
    }
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects only when the original was saved, since otherwise the destructor could not bring
    // it back.
    if (saved_ >= 0 && null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    if (null_fd >= 0) close(null_fd);
  }
  ~SilencedStdout() {
    // The traces still in the buffer must go to /dev/null before the descriptor is switched back,
    // or they would appear on the restored output.
    std::fflush(stdout);
    // The variable goes before the descriptor is closed, so that it does not name a number that
    // may later belong to another file.
    unsetenv("TARVEX_DRY_RUN_FD");
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  // -1 means that nothing was saved; the destructor then leaves standard output alone.
  int saved_ = -1;
};

// The result of ParseOptions. With help, list or version set, command and args stay empty; an
// empty plugin means the default beside the executable.
struct Options {
  std::string plugin;
  bool dry_run = false;
  bool quiet = false;
  bool list = false;
  bool help = false;
  bool version = false;
  std::string command;
  std::vector<std::string> args;
};

// Parses argv into *opts; false (with a message on stderr) on a bad call.
bool ParseOptions(int argc, char** argv, Options* opts) {
  // Options are read only up to the first word that is not one; the rest belongs to the command.
  // In "txhost verify --repair --dry-run" both options land in args and opts->dry_run stays false.
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--plugin") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "txhost: --plugin needs a path\n");
        return false;
      }
      opts->plugin = argv[++i];
    } else if (arg.rfind("--plugin=", 0) == 0) {
      // "--plugin=" is nine characters long, so the path starts at index 9.
      opts->plugin = arg.substr(9);
    } else if (arg == "--dry-run") {
      opts->dry_run = true;
    } else if (arg == "--quiet") {
      opts->quiet = true;
    } else if (arg == "--list") {
      opts->list = true;
    } else if (arg == "--help" || arg == "-h") {
      opts->help = true;
    } else if (arg == "--version") {
      opts->version = true;
    } else if (arg == "--") {
      // Steps over the "--" itself, so the next word is taken as the command even if it starts
      // with dashes.
      ++i;
      break;
    } else if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "txhost: unknown option %s (see txhost --help)\n",
                   arg.c_str());
      return false;
    } else {
      break;
    }
  }
  // These options stand alone, so a word left over is an error. When several are given, the
  // message names the first in the order help, list, version.
  if (opts->help || opts->list || opts->version) {
    if (i < argc) {
      std::fprintf(stderr, "txhost: %s takes no command (see txhost --help)\n",
                   opts->help   ? "--help"
                   : opts->list ? "--list"
                                : "--version");
      return false;
    }
    return true;
  }
  if (i >= argc) {
    std::fprintf(stderr, "txhost: no command given (see txhost --list)\n");
    return false;
  }
  opts->command = argv[i++];
  for (; i < argc; ++i) opts->args.push_back(argv[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!ParseOptions(argc, argv, &opts)) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  if (opts.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("txhost (sysrulesloader) %s\n", TX_VERSION);
    return 0;
  }
  // Operator commands are dispatched before the dlopen below, so main needs no plug-in for them
  // and never looks for their names among the plug-in's commands.
  if (txops::IsOperatorCommand(opts.command)) {
    if (opts.dry_run) setenv("TARVEX_DRY_RUN", "1", 1);
    return txops::RunOperatorCommand(opts.command, opts.args);
  }
  if (opts.plugin.empty()) {
    // When the directory is unknown the name has no slash, and dlopen then looks for it along the
    // system's library search path.
    opts.plugin = ExecutableDir() + "libsysrulesloader.so";
  }

  // RTLD_NOW resolves every symbol at once, so a plug-in with a missing one fails here and not
  // halfway through a command. The handle is declared before commands and reply, so it is closed
  // only after they are destroyed.
  PluginHandle plugin(dlopen(opts.plugin.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (plugin.get() == nullptr) {
    std::fprintf(stderr,
                 "txhost: cannot load plug-in %s: %s\n"
                 "txhost: build it, or name it with --plugin PATH\n",
                 opts.plugin.c_str(), dlerror());
    return kUsageError;
  }
  dlerror();
  auto load = reinterpret_cast<LoadFunction>(dlsym(plugin.get(), "load"));
  if (load == nullptr) {
    std::fprintf(stderr,
                 "txhost: plug-in %s exports no \"load\" function; is it the "
                 "rule loader plug-in?\n",
                 opts.plugin.c_str());
    return kUsageError;
  }
  std::vector<CommandFunctionPair> commands;
  load(commands);

  if (opts.list) {
    std::printf(
        "command\tfunction\tvalue1\tvalue2\tvalue3\tvalue4\tuser\t"
        "value5\n");
    for (const CommandFunctionPair& c : commands) {
      std::printf("%s\t%s\t%d\t%d\t%d\t%d\t%s\t%d\n", c.command.c_str(),
                  c.function.c_str(), c.value1, c.value2, c.value3, c.value4,
                  c.user.c_str(), c.value5);
    }
    return 0;
  }

  // The first record with the name wins. The pointer refers into commands, which must not change
  // while record is in use.
  const CommandFunctionPair* record = nullptr;
  for (const CommandFunctionPair& c : commands) {
    if (c.command == opts.command) {
      record = &c;
      break;
    }
  }
  if (record == nullptr) {
    std::fprintf(stderr,
                 "txhost: unknown command \"%s\"; run txhost --list for the "
                 "commands the plug-in offers\n",
                 opts.command.c_str());
    return kUsageError;
  }
  // A command's name and its exported function are separate fields: the user types the first, and
  // dlsym looks up the second.
  dlerror();
  auto function = reinterpret_cast<CommandFunction>(
      dlsym(plugin.get(), record->function.c_str()));
  if (function == nullptr) {
    std::fprintf(stderr,
                 "txhost: command \"%s\" is registered, but the plug-in %s "
                 "does not export its function \"%s\"; rebuild the plug-in "
                 "with that command\n",
                 opts.command.c_str(), opts.plugin.c_str(),
                 record->function.c_str());
    return kUsageError;
  }

  if (opts.dry_run) setenv("TARVEX_DRY_RUN", "1", 1);
  std::string reply;
  // Set only when the function returns normally; both handlers below leave main, so the final
  // return never reads it unset.
  int result;
  {
    // The inner block ends the silence before the reply is printed. The optional is filled only
    // for --quiet, and its destructor also restores standard output when a handler returns.
    std::optional<SilencedStdout> silenced;
    if (opts.quiet) silenced.emplace();
    try {
      result = function(opts.args, reply);
    } catch (const std::exception& e) {
      // Pushes out the traces written so far, so that they come before the error message when both
      // streams go to the same place.
      std::fflush(stdout);
      std::fprintf(stderr,
                   "txhost: command \"%s\" ended with an uncaught exception: "
                   "%s\n",
                   opts.command.c_str(), e.what());
      return kUsageError;
    } catch (...) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "txhost: command \"%s\" ended with an uncaught exception\n",
                   opts.command.c_str());
      return kUsageError;
    }
    std::fflush(stdout);
  }
  std::fprintf(stderr, "reply: %s\n", reply.c_str());
  return result;
}
