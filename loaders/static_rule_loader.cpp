#include "loaders/static_rule_loader.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "db/session.h"
#include "plugin/log.h"
#include "rules/reference_text.h"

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

// A column of ip_filter as text; SQL NULL or a missing column read as "".
std::string Column(const Rows& rows, unsigned long long row, const char* name) {
  return rows.Field(row, name, 1024).value_or("");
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
    std::string protocol = Column(res, row, "protocol");
    std::string sip = Column(res, row, "sip");
    std::string sport = Column(res, row, "sport");
    std::string dip = Column(res, row, "dip");
    std::string dport = Column(res, row, "dport");
    std::string action = Column(res, row, "action");
    std::string time = Column(res, row, "time");
    std::string if_log = Column(res, row, "ifLog");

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
    // Each distinct window is read once per command (db/session.h).
    time = ConvertTime(
        "select * from `time_segment` where `tid` = " + Quote(time), time);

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
