// The executor's report lines on standard error and its dry-run lines. Each
// report is one whole line: control characters of a line or of a message are
// shown escaped.
#ifndef TARVEX_TARVEXD_REPORT_H_
#define TARVEX_TARVEXD_REPORT_H_

#include <string>
#include <vector>

namespace tarvexd {

// `text` with every control character (below 0x20, and 0x7f) escaped as
// "\0", "\t", "\n", "\r" or "\xHH" (two lower-case hex digits); other bytes
// stay as they are.
std::string EscapeControls(const std::string& text);

// `word` as the executor's line splitter (and a POSIX shell) reads it back:
// as it stands when it holds only letters, digits and "-_+=.,:/@%^!", else
// between single quotes (a single quote inside as '\'').
std::string QuoteWord(const std::string& word);

// The applied form of a rule as one pasteable command line:
// "iptables [-t TABLE] WORDS", "-t TABLE" only when TABLE is not "filter".
std::string AppliedAsLine(const std::string& table,
                          const std::vector<std::string>& words);

// Writes "ipbatch: <kind>: <line>: <message>" to standard error, escaped,
// and when `applied_as` is not empty a second line
// "ipbatch:   applied as: <applied_as>". `kind` is "refused" or
// "undo failed".
void ReportLine(const char* kind, const std::string& line,
                const std::string& message, const std::string& applied_as);

// ReportLine("refused", ...).
inline void ReportRefused(const std::string& line, const std::string& message,
                          const std::string& applied_as = "") {
  ReportLine("refused", line, message, applied_as);
}

// Writes "ipbatch: already absent: <line>" to standard error, escaped.
void ReportAbsent(const std::string& line);

// Writes "ipbatch: <text>" to standard error, escaped, as one line.
void ReportNote(const std::string& text);

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_REPORT_H_
