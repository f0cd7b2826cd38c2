#include "rules/stored_value.h"

#include "plugin/exception.h"
#include "plugin/log.h"
#include "rules/reference_text.h"
#include "rules/value_checks.h"

void RequireGoodValue(const std::string& problem, const std::string& where,
                      std::string_view value, const char* mend) {
  if (problem.empty()) return;
  std::string message =
      where + ": " + QuotedForMessage(value) + " " + problem + "; " + mend;
  DoLog("%s\n", message.c_str());
  throw Exception(message);
}

std::string RowColumn(const char* table, const char* key, std::string_view id,
                      const char* column) {
  std::string text = std::string(table) + " " + key + " ";
  // The row's key is shown as the other values are, but without quotes.
  std::string quoted = QuotedForMessage(id);
  text.append(quoted, 1, quoted.size() - 2);
  return text + " column " + column;
}

namespace {

// A ','-separated list with the blanks around its elements dropped, each
// non-empty element checked with `problem_of`. A list of separators only
// names nothing and would drop its match: it fails too.
std::string CheckedList(const std::string& fid, const char* column,
                        const std::string& value,
                        std::string (*problem_of)(std::string_view)) {
  const std::string list = TrimListBlanks(value, ',');
  const std::string where = RowColumn("ip_filter", "fid", fid, column);
  bool any = false;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string_view element = std::string_view(list).substr(pos, end - pos);
    if (!element.empty()) {
      any = true;
      RequireGoodValue(problem_of(element), where, element);
    }
    pos = end + 1;
  }
  if (!list.empty() && !any) {
    RequireGoodValue("holds separators but no element", where, value);
  }
  return list;
}

std::string PortElementProblem(std::string_view element) {
  return PortListProblem(element);
}

}  // namespace

FilterRow CheckedFilterRow(const FilterRow& row) {
  FilterRow checked = row;
  checked.sip = CheckedList(row.fid, "sip", row.sip, AddressProblem);
  checked.dip = CheckedList(row.fid, "dip", row.dip, AddressProblem);
  checked.sport = CheckedList(row.fid, "sport", row.sport, PortElementProblem);
  checked.dport = CheckedList(row.fid, "dport", row.dport, PortElementProblem);
  // Protocols are '&'-joined; the tokens are taken as they are split later.
  checked.protocol = TrimListBlanks(TrimBlanks(row.protocol), '&');
  const std::string where = RowColumn("ip_filter", "fid", row.fid, "protocol");
  size_t pos = 0;
  while (pos <= checked.protocol.size()) {
    size_t end = checked.protocol.find('&', pos);
    if (end == std::string::npos) end = checked.protocol.size();
    std::string_view token =
        std::string_view(checked.protocol).substr(pos, end - pos);
    RequireGoodValue(NameWordProblem(token), where, token);
    pos = end + 1;
  }
  checked.action = TrimBlanks(row.action);
  RequireGoodValue(NameWordProblem(checked.action),
                   RowColumn("ip_filter", "fid", row.fid, "action"),
                   checked.action);
  return checked;
}

PolicyFields CheckedPolicyFields(const std::string& id,
                                 const std::string& login,
                                 const PolicyFields& fields) {
  PolicyFields checked;
  checked.service = TrimListBlanks(TrimBlanks(fields.service), ',');
  checked.time = TrimListBlanks(TrimBlanks(fields.time), ',');
  checked.action = TrimBlanks(fields.action);
  checked.level = TrimBlanks(fields.level);
  const struct {
    const std::string& value;
    const char* table;
    const char* key;
    const std::string& row;
    const char* column;
    size_t limit;
  } checks[] = {
      {checked.service, "user_policy", "id", id, "service",
       kPolicyServiceLimit},
      {checked.time, "user_policy", "id", id, "time", kPolicyFieldLimit},
      {checked.action, "user_policy", "id", id, "action", kPolicyFieldLimit},
      {checked.level, "account", "login", login, "level", kPolicyFieldLimit},
  };
  for (const auto& c : checks) {
    std::string problem = PolicyFieldProblem(c.value);
    if (problem.empty() && c.value.size() > c.limit) {
      problem = "is longer than " + std::to_string(c.limit) +
                " characters, the most a policy line's field holds";
    }
    RequireGoodValue(problem, RowColumn(c.table, c.key, c.row, c.column),
                     c.value);
  }
  return checked;
}

std::vector<GeneralRuleLoader::ItemPort> CheckedPortRecords(
    const std::string& pid, const std::string& protocol,
    const std::string& port_value) {
  const std::string port = TrimListBlanks(TrimBlanks(port_value), ',');
  // The port goes into its rule as it stands: an empty element of a list
  // would reach iptables as one.
  std::string problem = PortListProblem(port);
  if (problem.empty() && !port.empty() &&
      (port.front() == ',' || port.back() == ',' ||
       port.find(",,") != std::string::npos)) {
    problem = "holds an empty element of its list";
  }
  RequireGoodValue(problem, RowColumn("port_segment", "pid", pid, "port"),
                   port);
  std::vector<GeneralRuleLoader::ItemPort> records;
  for (const std::string& token : ProtocolEnds(protocol)) {
    std::string name = TrimBlanks(token);
    problem = NameWordProblem(name);
    if (problem.empty() && name.empty()) problem = "is an empty protocol";
    RequireGoodValue(problem, RowColumn("port_segment", "pid", pid, "protocol"),
                     token);
    records.emplace_back(std::move(name), port, "");
  }
  return records;
}

namespace {

// A window "A-B" without the blanks around A and B.
std::string TrimmedWindow(const std::string& time) {
  size_t dash = time.find('-');
  if (dash == std::string::npos) return TrimBlanks(time);
  return TrimBlanks(time.substr(0, dash)) + "-" +
         TrimBlanks(time.substr(dash + 1));
}

}  // namespace

std::string CheckedTimeOptions(const std::string& tid,
                               const std::optional<std::string>& time,
                               const std::optional<std::string>& weekday) {
  std::optional<std::string> window;
  if (time) {
    window = TrimmedWindow(*time);
    RequireGoodValue(TimeWindowProblem(*window),
                     RowColumn("time_segment", "tid", tid, "time"), *window);
  }
  return TimeOptions(window, weekday);
}
