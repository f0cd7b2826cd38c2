// A host of the plug-in for the tests: loads it like txhost and runs one or
// more commands, one after the other or each on a thread of its own, all at
// once. Afterwards it checks that the commands left nothing behind in the
// process: no open file descriptor and no child process that was not there
// before.
//
//   command_host --plugin PATH [--threads] COMMAND [ARG...] [--and COMMAND
//                [ARG...]]...
//
// Writes "reply: TEXT" per command, in command order, to standard error.
// Exit status: 3 when a command left a descriptor or a child behind (each
// named on standard error), else 1 when a command returned 1, else 0; 2 when
// it could not run at all.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plugin/commands.h"

namespace {

using LoadFunction = int (*)(std::vector<CommandFunctionPair>&);

struct Call {
  CommandFunction function = nullptr;
  std::string name;
  std::vector<std::string> args;
  std::string reply;
  int result = 0;
};

// This process's open descriptors and what each refers to.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[PATH_MAX] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  closedir(dir);
  return fds;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "command_host: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin;
  bool threads = false;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) {
      plugin = argv[++i];
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      threads = true;
    } else {
      break;
    }
  }
  std::vector<Call> calls;
  for (; i < argc; ++i) {
    if (calls.empty() || std::strcmp(argv[i], "--and") == 0) {
      if (std::strcmp(argv[i], "--and") == 0 && ++i >= argc) break;
      calls.emplace_back();
      calls.back().name = argv[i];
      continue;
    }
    calls.back().args.push_back(argv[i]);
  }
  if (plugin.empty() || calls.empty()) {
    return Fail(
        "usage: command_host --plugin PATH [--threads] COMMAND "
        "[ARG...] [--and COMMAND [ARG...]]...");
  }

  void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(std::string("dlopen: ") + dlerror());
  auto load = reinterpret_cast<LoadFunction>(dlsym(handle, "load"));
  if (load == nullptr) return Fail("the plug-in exports no load");
  std::vector<CommandFunctionPair> commands;
  load(commands);
  for (Call& call : calls) {
    for (const CommandFunctionPair& c : commands) {
      if (c.command == call.name) {
        call.function = reinterpret_cast<CommandFunction>(
            dlsym(handle, c.function.c_str()));
      }
    }
    if (call.function == nullptr) return Fail("unknown command " + call.name);
  }

  const std::map<int, std::string> before = OpenDescriptors();
  if (threads) {
    std::barrier start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> running;
    for (Call& call : calls) {
      running.emplace_back([&start, &call] {
        start.arrive_and_wait();
        call.result = call.function(call.args, call.reply);
      });
    }
    for (std::thread& t : running) t.join();
  } else {
    for (Call& call : calls) call.result = call.function(call.args, call.reply);
  }
  std::fflush(stdout);

  int status = 0;
  for (const Call& call : calls) {
    std::fprintf(stderr, "reply: %s\n", call.reply.c_str());
    if (call.result != 0) status = 1;
  }
  for (const auto& [fd, target] : OpenDescriptors()) {
    auto it = before.find(fd);
    if (it == before.end() || it->second != target) {
      std::fprintf(stderr, "command_host: left open: fd %d -> %s\n", fd,
                   target.c_str());
      status = 3;
    }
  }
  int child_status = 0;
  pid_t child = waitpid(-1, &child_status, WNOHANG);
  if (child != -1 || errno != ECHILD) {
    std::fprintf(stderr, "command_host: left a child process behind (%d)\n",
                 static_cast<int>(child));
    status = 3;
  }
  dlclose(handle);
  return status;
}
