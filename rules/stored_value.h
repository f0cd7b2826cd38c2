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

#include "values/checked_value.h"
#include "rules/general_rule_loader.h"

// The columns of one ip_filter row that reach its rules, as read (whole).
struct FilterRow {
  std::string fid;
  std::string protocol;
  std::string sip;
  std::string sport;
  std::string dip;
  std::string dport;
  std::string action;
};

// `row` with the blanks around every address, port, list element, protocol
// and the action dropped: "10.1.1.1, 10.1.1.2" -> "10.1.1.1,10.1.1.2".
// Throws (RequireGoodValue, naming "ip_filter fid FID column COLUMN") when
// an address element is not an IPv4 address, network or range, a port list
// is not one, a list holds separators but no element, a protocol or the
// action is not one name. Empty columns stay empty (their option is left
// out, as always).
FilterRow CheckedFilterRow(const FilterRow& row);

// The (protocol, port) records of one port_segment entry `pid`: the first
// and last of its '&'-joined protocols (ProtocolEnds), each without the
// blanks around it, with the port without the blanks around it and its
// elements (an empty port: no port match, every port of the protocol).
// Throws (RequireGoodValue, naming "port_segment pid PID column COLUMN")
// when the port is not a port list or has an empty element, or a protocol
// is not one name. Pure.
std::vector<GeneralRuleLoader::ItemPort> CheckedPortRecords(
    const std::string& pid, const std::string& protocol,
    const std::string& port);

// The time-match options (TimeOptions) of a time segment `tid`: the window
// without the blanks around its two times. Throws (naming "time_segment tid
// TID column time") when the window is not START-STOP of two times of day.
// Pure.
std::string CheckedTimeOptions(const std::string& tid,
                               const std::optional<std::string>& time,
                               const std::optional<std::string>& weekday);

#endif  // TARVEX_RULES_STORED_VALUE_H_
