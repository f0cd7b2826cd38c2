// Dry-run mode, as the host library and the plug-in both honour it.
//
// TARVEX_DRY_RUN=1 applies nothing: the executor and the plug-in print what
// they would apply or run, as "dry-run: ..." lines. Those lines go to the
// descriptor named by TARVEX_DRY_RUN_FD when it is set (txhost --quiet keeps
// its real standard output there while the plug-in's traces are silenced),
// and to standard output otherwise.
#ifndef TARVEX_HOST_DRY_RUN_H_
#define TARVEX_HOST_DRY_RUN_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/write_all.h"

// Whether TARVEX_DRY_RUN is exactly "1".
inline bool TarvexDryRun() {
  const char* value = std::getenv("TARVEX_DRY_RUN");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The record file named by TARVEX_IPBATCH_RECORD (record mode: lines are
// written there and nothing is applied), or nullptr when it names none.
inline const char* TarvexRecordPath() {
  const char* path = std::getenv("TARVEX_IPBATCH_RECORD");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

// Whether this run applies nothing: dry run or record mode.
inline bool TarvexAppliesNothing() {
  return TarvexDryRun() || TarvexRecordPath() != nullptr;
}

// The descriptor named by TARVEX_DRY_RUN_FD (decimal digits naming an open
// descriptor), or -1 when it is unset or names none.
inline int TarvexDryRunFd() {
  const char* value = std::getenv("TARVEX_DRY_RUN_FD");
  if (value == nullptr || *value == '\0' || std::strlen(value) > 9) return -1;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
  }
  int fd = std::atoi(value);
  return fcntl(fd, F_GETFD) == -1 ? -1 : fd;
}

// Writes `text` (whole "dry-run: ..." lines) to the dry-run descriptor, or
// to standard output (flushed) when there is none.
inline void TarvexDryRunWrite(const std::string& text) {
  int fd = TarvexDryRunFd();
  if (fd < 0) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  std::fflush(stdout);  // keeps the order where fd is standard output too
  (void)TarvexWriteAll(fd, text.data(), text.size());  // best effort
}

#endif  // TARVEX_HOST_DRY_RUN_H_
