/*
 * Formats a log line into a fixed buffer and writes it to standard output in a single call.
 */
#include "plugin/log.h"

#include <cstdarg>
#include <cstdio>

int DoLog(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int wanted = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (wanted < 0) return 0;
  // vsnprintf returns the untruncated length, so a cut text counts as 2047; a formatting error has
  // already returned 0.
  size_t length = static_cast<size_t>(wanted) < sizeof buffer
                      ? static_cast<size_t>(wanted)
                      : sizeof buffer - 1;
  std::fwrite(buffer, 1, length, stdout);
  return static_cast<int>(length);
}
