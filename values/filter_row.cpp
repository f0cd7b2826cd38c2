#include "values/filter_row.h"

#include <string_view>

#include "values/checked_value.h"
#include "values/row_checks.h"
#include "values/value_checks.h"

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
  // Source elements keep their blanks, as the rule text always had them;
  // only what stands between them is checked.
  const std::string sip_where = RowColumn("ip_filter", "fid", row.fid, "sip");
  bool any = false;
  size_t pos = 0;
  while (pos <= row.sip.size()) {
    size_t end = row.sip.find(',', pos);
    if (end == std::string::npos) end = row.sip.size();
    std::string_view element = std::string_view(row.sip).substr(pos, end - pos);
    if (!TrimBlanks(element).empty()) {
      any = true;
      RequireGood(AddressElementProblem(element), sip_where, element);
    } else if (!element.empty()) {
      RequireGood({"holds an element of blanks only", "mend the row"},
                  sip_where, row.sip);
    }
    pos = end + 1;
  }
  if (!row.sip.empty() && !any) {
    RequireGoodValue("holds separators but no element", sip_where, row.sip);
  }
  const FilterDestination dip = ReadFilterDip(row.dip);
  RequireGood(dip.problem, RowColumn("ip_filter", "fid", row.fid, "dip"),
              row.dip);
  checked.dip = dip.addresses;
  checked.dipNegated = dip.negated;
  checked.sport = CheckedList(row.fid, "sport", row.sport, PortElementProblem);
  checked.dport = CheckedList(row.fid, "dport", row.dport, PortElementProblem);
  // Protocols are '&'-joined; the tokens are taken as they are split later.
  checked.protocol = TrimListBlanks(TrimBlanks(row.protocol), '&');
  const std::string where = RowColumn("ip_filter", "fid", row.fid, "protocol");
  pos = 0;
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
