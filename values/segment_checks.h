// The port and time segments as the rules take them: the grammar of their
// columns, shared by the loaders and txhost check --policy.
#ifndef TARVEX_VALUES_SEGMENT_CHECKS_H_
#define TARVEX_VALUES_SEGMENT_CHECKS_H_

#include <optional>
#include <string>
#include <vector>

// One port_segment entry as its rules take it.
struct PortEntry {
  std::vector<std::string> protocols;  // first and last of the '&'-joined
  std::string port;                    // without the blanks around it and
                                       // its elements; "" for every port
};

// Port entry `pid`'s protocol and port (nullopt: NULL). Throws RefusedValue
// (logged, naming "port_segment pid PID column COLUMN") when either is NULL
// (the entry would give no rule), the port is not a port list or has an
// empty element, or a protocol is not one name.
PortEntry CheckedPortEntry(const std::string& pid,
                           const std::optional<std::string>& protocol,
                           const std::optional<std::string>& port);

// Throws RefusedValue (logged, naming "time_segment tid TID column COLUMN")
// when `time` is present but not HH:MM-HH:MM, or `weekday` present but not
// digits 0-6 joined by single commas (also when empty). NULL is good.
void CheckTimeSegment(const std::string& tid,
                      const std::optional<std::string>& time,
                      const std::optional<std::string>& weekday);

#endif  // TARVEX_VALUES_SEGMENT_CHECKS_H_
