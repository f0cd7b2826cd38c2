/*
 * Turns a stored port entry into the form its rules take and checks the two columns of a time
 * segment. NULL columns are refused first, then the port text, then each protocol token. The first
 * failure throws, so a PortEntry that comes back has passed every step.
 */
#include "values/segment_checks.h"

#include "values/checked_value.h"
#include "values/row_checks.h"
#include "values/value_checks.h"

PortEntry CheckedPortEntry(const std::string& pid,
                           const std::optional<std::string>& protocol_value,
                           const std::optional<std::string>& port_value) {
  RequireGood(port_value ? ValueProblem{} : NullPortColumnProblem("port"),
              RowColumn("port_segment", "pid", pid, "port"), "NULL");
  RequireGood(
      protocol_value ? ValueProblem{} : NullPortColumnProblem("protocol"),
      RowColumn("port_segment", "pid", pid, "protocol"), "NULL");
  // The dereferences here and below rely on the two checks above having thrown for NULL.
  const std::string& protocol = *protocol_value;
  const std::string port = TrimListBlanks(TrimBlanks(*port_value), ',');
  // The port goes into its rule as it stands: an empty element of a list
  // would reach iptables as one.
  std::string problem = PortListProblem(port);
  // PortListProblem accepts empty elements, so they are caught here. Trimming has already turned
  // "80, ,443" into "80,,443", which the ",," search finds. A wholly empty port stays good.
  if (problem.empty() && !port.empty() &&
      (port.front() == ',' || port.back() == ',' ||
       port.find(",,") != std::string::npos)) {
    problem = "holds an empty element of its list";
  }
  RequireGoodValue(problem, RowColumn("port_segment", "pid", pid, "port"),
                   port);
  PortEntry entry;
  entry.port = port;
  // An empty protocol text yields no tokens, so `protocols` stays empty without a refusal.
  for (const std::string& token : ProtocolEnds(protocol)) {
    std::string name = TrimBlanks(token);
    problem = NameWordProblem(name);
    // NameWordProblem accepts "", so a token of blanks alone needs this test.
    if (problem.empty() && name.empty()) problem = "is an empty protocol";
    RequireGoodValue(problem, RowColumn("port_segment", "pid", pid, "protocol"),
                     token);
    entry.protocols.push_back(std::move(name));
  }
  return entry;
}

void CheckTimeSegment(const std::string& tid,
                      const std::optional<std::string>& time,
                      const std::optional<std::string>& weekday) {
  if (time) {
    RequireGood(TimeSegmentWindowProblem(*time),
                RowColumn("time_segment", "tid", tid, "time"), *time);
  }
  if (weekday) {
    RequireGood(WeekdayProblem(*weekday),
                RowColumn("time_segment", "tid", tid, "weekday"), *weekday);
  }
}
