// The stored values of the filter table, the port segments and the time
// segments as their rules need them: trimmed, checked, and a failure of the
// load (values/checked_value.h) where one cannot stand in its place.
#ifndef TARVEX_RULES_STORED_VALUE_H_
#define TARVEX_RULES_STORED_VALUE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/general_rule_loader.h"
#include "values/checked_value.h"
#include "values/filter_row.h"

// The (protocol, port) records of one port_segment entry `pid` (its
// protocol and port nullopt when NULL, which is refused: the entry would
// give no rule): the first
// and last of its '&'-joined protocols (ProtocolEnds), each without the
// blanks around it, with the port without the blanks around it and its
// elements (an empty port: no port match, every port of the protocol).
// Throws (RequireGoodValue, naming "port_segment pid PID column COLUMN")
// when the port is not a port list or has an empty element, or a protocol
// is not one name. Pure.
std::vector<GeneralRuleLoader::ItemPort> CheckedPortRecords(
    const std::string& pid, const std::optional<std::string>& protocol,
    const std::optional<std::string>& port);

// The time-match options (TimeOptions) of a time segment `tid`. Throws
// RefusedValue (naming "time_segment tid TID column COLUMN") when `time` is
// present but not HH:MM-HH:MM, or `weekday` present but not digits 0-6
// joined by single commas (also when empty). NULL keeps its meaning: no
// window, every day. Pure.
std::string CheckedTimeOptions(const std::string& tid,
                               const std::optional<std::string>& time,
                               const std::optional<std::string>& weekday);

#endif  // TARVEX_RULES_STORED_VALUE_H_
