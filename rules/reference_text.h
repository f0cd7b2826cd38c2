// The pure text steps of reference resolution: time-match options from the
// columns of a time segment, and the protocol tokens of a port segment.
#ifndef TARVEX_RULES_REFERENCE_TEXT_H_
#define TARVEX_RULES_REFERENCE_TEXT_H_

#include <optional>
#include <string>
#include <vector>

#include "values/row_checks.h"  // ProtocolEnds

// Day names of every second character of `weekday` (positions 0, 2, 4, ...),
// in that order and with repetitions: '0' "Sun" ... '6' "Sat", joined by
// ","; any other character adds nothing. "1,2,5" -> "Mon,Tue,Fri". No length
// limit.
std::string DayList(const std::string& weekday);

// "--timestart A --timestop B" for a window "A-B" split at its first '-';
// "" when `time` holds no '-'.
std::string TimeWindow(const std::string& time);

// The options of the iptables time match from a time segment's `time` and
// `weekday` columns (nullopt: SQL NULL or missing). The window part comes
// from `time` (see TimeWindow); a present `weekday`, even an empty one,
// appends " --days " and its DayList.
std::string TimeOptions(const std::optional<std::string>& time,
                        const std::optional<std::string>& weekday);

#endif  // TARVEX_RULES_REFERENCE_TEXT_H_
