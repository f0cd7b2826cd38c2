// Logging to standard output.
#ifndef TARVEX_PLUGIN_LOG_H_
#define TARVEX_PLUGIN_LOG_H_

// Formats like printf into a 2048-byte buffer (a longer result is cut to
// 2047 characters) and writes the result to standard output unchanged: '%'
// inside the formatted text is never interpreted again. Callers put the line
// end into the format. Returns the number of characters written.
int DoLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // TARVEX_PLUGIN_LOG_H_
