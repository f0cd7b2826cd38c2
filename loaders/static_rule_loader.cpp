#include "loaders/static_rule_loader.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "db/handles.h"
#include "db/whole_field.h"
#include "plugin/log.h"
#include "rules/reference_text.h"
#include "rules/stored_value.h"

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
  RecordSet res = FetchRecords(connection.get(), query);
  if (!res) {
    DoLog("canot execute query:%s\n", query.c_str());
    return;
  }
  const unsigned long long rows = RowCount(res.get());
  for (unsigned long long row = 0; row < rows; ++row) {
    // Values that reach the rules are trimmed and checked first: a row
    // that cannot be built as written fails the load.
    const FilterRow checked = CheckedFilterRow(FilterRow{
        Column(res.get(), row, "fid"), Column(res.get(), row, "protocol"),
        Column(res.get(), row, "sip"), Column(res.get(), row, "sport"),
        Column(res.get(), row, "dip"), Column(res.get(), row, "dport"),
        Column(res.get(), row, "action")});
    std::string protocol = checked.protocol;
    std::string sip = checked.sip;
    std::string sport = checked.sport;
    std::string dip = checked.dip;
    std::string dport = checked.dport;
    std::string action = checked.action;
    std::string time = Column(res.get(), row, "time");
    std::string if_log = Column(res.get(), row, "ifLog");

    // Each address of a list becomes an alternative of its own.
    std::replace(sip.begin(), sip.end(), ',', '#');
    std::replace(dip.begin(), dip.end(), ',', '#');
    sport = ConvertPort(sport);
    dport = ConvertPort(dport);
    if (if_log.find("on") != std::string::npos) {
      action += '#';
      action += kStaticLogTarget;
    }
    // Also for an empty identifier: the segment is then simply not found.
    time = ConvertTime("select * from `time_segment` where `tid` = " +
                       SqlQuote(connection.get(), time));

    std::vector<std::string> protocols = ProtocolEnds(protocol);
    protocols.resize(2);
    Trace("Protocol1:", protocols[0]);
    Trace("Protocol2:", protocols[1]);
    for (const std::string& p : protocols) {
      if (!p.empty()) {
        items.push_back(StaticItem(p, sip, sport, dip, dport, action, time));
      }
    }
  }
}
