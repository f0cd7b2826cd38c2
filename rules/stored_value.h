// The failure of a load over a stored value that cannot stand in its place
// of a rule: logged, then thrown as the command's Exception, so that a
// policy is installed as written or not at all.
#ifndef TARVEX_RULES_STORED_VALUE_H_
#define TARVEX_RULES_STORED_VALUE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/general_rule_loader.h"

// Does nothing when `problem` (a reason from rules/value_checks.h) is
// empty. Otherwise logs and throws Exception with the message
// "WHERE: "VALUE" PROBLEM; MEND", e.g. `ip_filter fid 12 column dip:
// "10.1.1.1 10.1.1.2" holds a blank inside an address; mend the row`.
// `where` names the table, row and column, or the file and key.
void RequireGoodValue(const std::string& problem, const std::string& where,
                      std::string_view value,
                      const char* mend = "mend the row");

// "TABLE KEY ID column COLUMN", e.g. "ip_filter fid 12 column dip".
std::string RowColumn(const char* table, const char* key, std::string_view id,
                      const char* column);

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

// The four fields of one line of the per-user policy file.
struct PolicyFields {
  std::string service;  // ','-joined service names
  std::string time;     // ','-joined time names
  std::string action;
  std::string level;
};

// The longest values a policy line's fields take.
constexpr size_t kPolicyServiceLimit = 65534;
constexpr size_t kPolicyFieldLimit = 127;

// `fields` of user_policy row `id` (level from account `login`) with the
// blanks around the commas of the two lists, and around every field,
// dropped, so that the line's fields cannot shift. Throws naming the row
// and column when a field still holds a blank, a line break, a zero byte
// or a control character, or is longer than its limit (kPolicyServiceLimit
// for the service list, kPolicyFieldLimit for the others).
PolicyFields CheckedPolicyFields(const std::string& id,
                                 const std::string& login,
                                 const PolicyFields& fields);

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
