#include "loaders/static_rule_loader.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "db/session.h"
#include "db/whole_field.h"
#include "plugin/log.h"
#include "rules/reference_text.h"
#include "rules/stored_value.h"
#include "values/checked_value.h"
#include "values/row_checks.h"
#include "state/origin.h"

const char kStaticLogTarget[] =
    "LOG --log-level debug --log-prefix \"TARVEX\" --log-tcp-options "
    "--log-ip-options";

GeneralRuleLoader::Item StaticItem(
    const std::string& protocol, const std::string& sip,
    const std::string& sport, const std::string& dip, const std::string& dport,
    const std::string& target, const std::string& time) {
  return GeneralRuleLoader::Item("filter", "fwdpolicy", sip, sport, dip, dport,
                                 protocol, "", "", target, time, "", "", "");
}

std::vector<GeneralRuleLoader::Item> FilterRowItems(const FilterRow& row,
                                                    bool logged,
                                                    const std::string& time) {
  // Each address of a list becomes an alternative of its own.
  std::string sip = row.sip;
  std::string dip = row.dip;
  std::replace(sip.begin(), sip.end(), ',', '#');
  std::replace(dip.begin(), dip.end(), ',', '#');
  const std::string sport = GeneralRuleLoader::ConvertPort(row.sport);
  const std::string dport = GeneralRuleLoader::ConvertPort(row.dport);
  std::string action = row.action;
  if (logged) {
    action += '#';
    action += kStaticLogTarget;
  }
  std::vector<GeneralRuleLoader::Item> items;
  std::vector<std::string> protocols = ProtocolEnds(row.protocol);
  protocols.resize(2);
  for (const std::string& p : protocols) {
    if (!p.empty()) {
      items.push_back(StaticItem(p, sip, sport, dip, dport, action, time));
      items.back().destinationNegated = row.dipNegated;
    }
  }
  return items;
}

namespace {

// A column of ip_filter as text, whole; SQL NULL or a missing column read
// as "".
std::string Column(MYSQL_RES* res, unsigned long long row, const char* name) {
  return ReadWholeField(res, row, name).value_or("");
}

void Trace(const char* label, const std::string& value) {
  std::fputs(label, stdout);
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

StaticRuleLoader::StaticRuleLoader() {
  const std::string query =
      "SELECT * FROM ip_filter WHERE `active` = 'on' order by fid";
  const Rows res = Select(query, "filter table lookup failed");
  const unsigned long long rows = res.count();
  for (unsigned long long row = 0; row < rows; ++row) {
    BuildRow([&] { AddRow(res.get(), row); });
  }
}

void StaticRuleLoader::AddRow(MYSQL_RES* res, unsigned long long row) {
  // Values that reach the rules are checked first: a row that cannot be
  // built as written fails the load.
  const FilterRow checked = CheckedFilterRow(
      FilterRow{Column(res, row, "fid"), Column(res, row, "protocol"),
                Column(res, row, "sip"), Column(res, row, "sport"),
                Column(res, row, "dip"), Column(res, row, "dport"),
                Column(res, row, "action")});
  const bool logged = Column(res, row, "ifLog").find("on") != std::string::npos;
  // Also for an empty identifier: the segment is then simply not found.
  // Each distinct window is read once per command (db/session.h).
  const std::string tid = Column(res, row, "time");
  const std::optional<std::string> time =
      FindTime("select * from `time_segment` where `tid` = " + Quote(tid), tid);
  // A window that names nothing would run the rule at all hours.
  if (!time && !tid.empty()) {
    RequireGood(DanglingProblem("time_segment", "tid"),
                RowColumn("ip_filter", "fid", checked.fid, "time"), tid);
  }

  std::vector<std::string> protocols = ProtocolEnds(checked.protocol);
  protocols.resize(2);
  Trace("Protocol1:", protocols[0]);
  Trace("Protocol2:", protocols[1]);
  // Each rule of the row keeps the row (and its window) as its origin.
  std::vector<txstate::OriginRow> origin_rows = {
      {"ip_filter", "fid", checked.fid, {}}};
  if (!tid.empty()) origin_rows.push_back({"time_segment", "tid", tid, {}});
  const std::string origin = txstate::FormatOrigin(origin_rows);
  for (GeneralRuleLoader::Item& item :
       FilterRowItems(checked, logged, time.value_or(""))) {
    items.push_back(std::move(item));
    items.back().origin = origin;
  }
}
