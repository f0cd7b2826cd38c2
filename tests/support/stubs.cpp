// Recording stub programs.
#include "tests/support/stubs.h"

#include <unistd.h>

#include <cstdlib>

namespace txtest {
namespace {

// `text` as one single-quoted shell word.
std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part: o'brien becomes
      // 'o'\''brien'.
      word += "'\\''";
    } else {
      word.push_back(c);
    }
  }
  return word + "'";
}

}  // namespace

void InstallRecorder(const std::string& path, const std::string& name,
                     const std::string& log, const std::string& then,
                     int status, const std::string& stderr_text) {
  // Each call: the number of values, then the values, each ended by a NUL
  // byte (no argument can hold one).
  std::string script = "#!/bin/sh\n{ printf '%s\\0' " + ShellWord(name) +
                       " \"$#\" \"$@\"; } >> " + ShellWord(log) + "\n";
  if (!then.empty()) {
    // exec replaces the shell, so the caller sees the exit status and output of the program
    // itself; status and stderr_text play no part then.
    script += "exec " + ShellWord(then) + " \"$@\"\n";
  } else {
    if (!stderr_text.empty()) {
      script += "printf '%s\\n' " + ShellWord(stderr_text) + " >&2\n";
    }
    script += "exit " + std::to_string(status) + "\n";
  }
  WriteFile(path, script, 0755);
}

std::vector<Call> RecordedCalls(const std::string& log) {
  std::string text = ReadFile(log);
  std::vector<std::string> values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    // A last value without its NUL is dropped, since it may be cut short.
    if (end == std::string::npos) break;
    values.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<Call> calls;
  size_t i = 0;
  // A call needs at least its name and count: the values l7rule, 1, crontab become the call
  // {"l7rule", "crontab"}.
  while (i + 1 < values.size()) {
    Call call = {values[i]};
    size_t count = std::strtoul(values[i + 1].c_str(), nullptr, 10);
    i += 2;
    // Checking i as well ends a call early when the log holds fewer values than its count says.
    for (size_t k = 0; k < count && i < values.size(); ++k) {
      call.push_back(values[i++]);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

void InstallCommandStubs(const GatewayRoot& root, const std::string& bin,
                         const std::string& log) {
  InstallRecorder(root.Path("/usr/bin/tarvexmsg"), "tarvexmsg", log);
  InstallRecorder(root.Path("/usr/bin/tarvex/l7rule"), "l7rule", log);
  InstallRecorder(bin + "/iptables", "iptables", log);
}

std::string JoinCall(const Call& call, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < call.size(); ++i) {
    // Compares the index and not the text so far, so an empty first value still gets its
    // separator.
    text += (i == 0 ? "" : separator) + call[i];
  }
  return text;
}

std::string PathWith(const std::string& dir) {
  const char* path = std::getenv("PATH");
  return dir + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

Env RecordRunEnv(const std::string& record, const std::string& bin) {
  // Sets or clears both executor variables, so that values in the environment of the test run
  // can't change what the command does.
  return {{"TARVEX_IPBATCH_RECORD", record},
          {"TARVEX_DRY_RUN", std::nullopt},
          {"PATH", PathWith(bin)}};
}

Env AppliedRunEnv() {
  return {{"TARVEX_IPBATCH_RECORD", std::nullopt},
          {"TARVEX_DRY_RUN", std::nullopt}};
}

std::string ReplyOf(const ProcessResult& r) {
  for (const std::string& line : Lines(r.err)) {
    // 7 is the length of "reply: ", so what follows it is returned unchanged.
    if (line.rfind("reply: ", 0) == 0) return line.substr(7);
  }
  return "(no reply line in: " + r.err + ")";
}

std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  // The system directories come after PATH itself, so a program in /usr/sbin is found even when
  // PATH leaves that directory out.
  std::string dirs = std::string(path != nullptr ? path : "") +
                     ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    // An empty piece, such as the one before the first colon when PATH is unset, would otherwise
    // look for the program in the root directory.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace txtest
