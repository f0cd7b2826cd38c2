/*
 * Checks stored port and time values through the segment checks before turning them into port
 * records or time options.
 */
#include "rules/stored_value.h"

#include "rules/reference_text.h"
#include "values/segment_checks.h"

std::vector<GeneralRuleLoader::ItemPort> CheckedPortRecords(
    const std::string& pid, const std::optional<std::string>& protocol,
    const std::optional<std::string>& port) {
  const PortEntry entry = CheckedPortEntry(pid, protocol, port);
  std::vector<GeneralRuleLoader::ItemPort> records;
  // Protocols tcp and udp with port 53 give (tcp, 53) and (udp, 53).
  for (const std::string& name : entry.protocols) {
    records.emplace_back(name, entry.port, "");
  }
  return records;
}

std::string CheckedTimeOptions(const std::string& tid,
                               const std::optional<std::string>& time,
                               const std::optional<std::string>& weekday) {
  // Must come first: a refusal throws here, before any option text is made.
  CheckTimeSegment(tid, time, weekday);
  return TimeOptions(time, weekday);
}
