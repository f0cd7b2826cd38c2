#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/session.h"
#include "db/whole_field.h"
#include "plugin/log.h"
#include "rules/general_rule_loader.h"
#include "rules/stored_value.h"
#include "values/checked_value.h"
#include "values/row_checks.h"

namespace {

// Writes `label`, `value` and a line end to standard output, uncut.
void Trace(const char* label, const std::string& value) {
  // fwrite takes the length from the string, so a zero byte inside `value` does not end the output
  // as it would with %s.
  std::fputs(label, stdout);
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fputc('\n', stdout);
}

// Appends the records of one port entry (row `row` of `res`).
// A NULL protocol or port (nullopt) is refused: the entry would give no rule.
void AppendPorts(MYSQL_RES* res, unsigned long long row,
                 const std::optional<std::string>& protocol,
                 const std::optional<std::string>& port,
                 std::vector<GeneralRuleLoader::ItemPort>* out) {
  for (GeneralRuleLoader::ItemPort& record : CheckedPortRecords(
           ReadWholeField(res, row, "pid").value_or(""), protocol, port)) {
    out->push_back(std::move(record));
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
    return ports;  // the caller names the reference that finds nothing
  }
  std::printf("$$$$$$$$$$$$$$$$$$$$num_rows:%llu\n", rows);

  for (unsigned long long row = 0; row < rows; ++row) {
    if (res.Field(row, "pgid", 16)) {
      // A single port entry.
      AppendPorts(res.get(), row, ReadWholeField(res.get(), row, "protocol"),
                  ReadWholeField(res.get(), row, "port"), &ports);
      continue;
    }

    // A port group: expand its members, one level deep.
    // Whole: a group identifier cut short would expand another group.
    std::string pid = ReadWholeField(res.get(), row, "pid").value_or("");
    Trace("###############pid:", pid);
    std::string member_query =
        "select * from port_segment where pgid = " + Quote(pid);
    Rows members = Select(member_query, Named("port group lookup failed", pid));
    unsigned long long count = members.count();
    if (count == 0) {
      DoLog("rows == 0 for query:%s\n", member_query.c_str());
      RequireGood(EmptyGroupProblem("port_segment", "pgid"),
                  RowColumn("port_segment", "pid", pid, "pid"), pid);
    }
    std::printf("##################portnum_rows: %llu\n", count);
    for (unsigned long long m = 0; m < count; ++m) {
      std::optional<std::string> port =
          ReadWholeField(members.get(), m, "port");
      std::optional<std::string> protocol =
          ReadWholeField(members.get(), m, "protocol");
      if (port && protocol) {
        Trace("#####################port:", *port);
        Trace("#####################protocol:", *protocol);
      }
      AppendPorts(members.get(), m, protocol, port, &ports);
    }
  }
  return ports;
}
