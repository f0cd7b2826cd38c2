#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "db/session.h"
#include "plugin/log.h"
#include "rules/general_rule_loader.h"
#include "rules/reference_text.h"

namespace {

// Writes `label`, `value` and a line end to standard output, uncut.
void Trace(const char* label, const std::string& value) {
  std::fputs(label, stdout);
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fputc('\n', stdout);
}

void AppendPorts(const std::string& protocol, const std::string& port,
                 std::vector<GeneralRuleLoader::ItemPort>* out) {
  for (std::string& name : ProtocolEnds(protocol)) {
    out->emplace_back(std::move(name), port, "");
  }
}

}  // namespace

std::vector<GeneralRuleLoader::ItemPort> GeneralRuleLoader::ID2Port(
    std::string id) {
  std::vector<ItemPort> ports;
  std::string query = "select * from port_segment where pid = " + Quote(id);
  Rows res = Select(query, Named("port segment lookup failed", id));
  unsigned long long rows = res.count();
  if (rows == 0) {
    DoLog("rows == 0 for query:%s\n", query.c_str());
    return ports;
  }
  std::printf("$$$$$$$$$$$$$$$$$$$$num_rows:%llu\n", rows);

  for (unsigned long long row = 0; row < rows; ++row) {
    if (res.Field(row, "pgid", 16)) {
      // A single port entry.
      std::optional<std::string> protocol = res.Field(row, "protocol", 1024);
      if (!protocol) continue;
      std::optional<std::string> port = res.Field(row, "port", 1024);
      if (!port) continue;
      AppendPorts(*protocol, *port, &ports);
      continue;
    }

    // A port group: expand its members, one level deep.
    std::string pid = res.Field(row, "pid", 16).value_or("");
    Trace("###############pid:", pid);
    std::string member_query =
        "select * from port_segment where pgid = " + Quote(pid);
    Rows members = Select(member_query, Named("port group lookup failed", pid));
    unsigned long long count = members.count();
    if (count == 0) DoLog("rows == 0 for query:%s\n", member_query.c_str());
    std::printf("##################portnum_rows: %llu\n", count);
    for (unsigned long long m = 0; m < count; ++m) {
      std::optional<std::string> port = members.Field(m, "port", 1024);
      if (!port) continue;
      std::optional<std::string> protocol = members.Field(m, "protocol", 1024);
      if (!protocol) continue;
      Trace("#####################port:", *port);
      Trace("#####################protocol:", *protocol);
      AppendPorts(*protocol, *port, &ports);
    }
  }
  return ports;
}
