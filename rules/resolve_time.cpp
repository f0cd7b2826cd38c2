#include <optional>
#include <string>

#include "db/handles.h"
#include "plugin/log.h"
#include "rules/general_rule_loader.h"
#include "rules/reference_text.h"

std::string GeneralRuleLoader::ConvertTime(std::string query) {
  RecordSet res = FetchRecords(connection.get(), query);
  if (!res) {
    DoLog("canot execute query:%s\n", query.c_str());
    return "";
  }
  if (RowCount(res.get()) == 0) {
    DoLog("rows == 0 for query:%s\n", query.c_str());
    return "";
  }
  // Only the first row counts.
  std::optional<std::string> time = ReadField(res.get(), 0, "time", 1024);
  std::optional<std::string> weekday = ReadField(res.get(), 0, "weekday", 1024);
  return TimeOptions(time, weekday);
}
