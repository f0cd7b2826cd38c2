// One line per command in the system log: key=value fields sent as the
// daemon facility with the identifier "sysrulesloader", in the form that
// syslog(3) writes (RFC 3164), on a datagram socket of the plug-in's own.
// openlog is never called: it would change the identity of every other
// log line of the host process.
#ifndef TARVEX_PLUGIN_SYSLOG_LINE_H_
#define TARVEX_PLUGIN_SYSLOG_LINE_H_

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The fixed path of the system log's socket, opened under TARVEX_ROOT.
inline constexpr char kSyslogSocket[] = "/dev/log";

// One field of the line.
struct SyslogField {
  std::string key;
  std::string value;
};

// `value` as a field value: unchanged when it is a non-empty run of
// printable characters other than blanks, '"', '\\' and '='; otherwise
// between double quotes, with '"' and '\\' escaped by a backslash and
// control characters written as \n, \t, \r or \xHH, so that the line stays
// one line and splits back into its fields.
std::string QuoteSyslogValue(const std::string& value);

// The whole datagram: "<PRI>Mmm dd hh:mm:ss sysrulesloader[PID]: " and the
// fields as key=value joined by one blank, PRI the daemon facility with
// the severity info (`failed` false) or err (`failed` true), the time
// `when` in the local zone.
std::string FormatSyslogLine(const std::vector<SyslogField>& fields,
                             bool failed, std::time_t when, long pid);

// Sends `datagram` to the socket kSyslogSocket (under TARVEX_ROOT) without
// waiting. Returns whether it was sent; a missing socket, a full queue or
// any other error only gives false: the system log is never a reason for a
// command to fail.
bool SendSyslogDatagram(const std::string& datagram);

#endif  // TARVEX_PLUGIN_SYSLOG_LINE_H_
