#include <optional>
#include <string>

#include "db/session.h"
#include "plugin/log.h"
#include "rules/general_rule_loader.h"
#include "rules/reference_text.h"

std::string GeneralRuleLoader::ConvertTime(std::string query,
                                           const std::string& name) {
  const std::string what = "time window lookup failed";
  Rows rows = Select(query, name.empty() ? what : Named(what, name));
  if (rows.count() == 0) {
    DoLog("rows == 0 for query:%s\n", query.c_str());
    return "";
  }
  // Only the first row counts.
  std::optional<std::string> time = rows.Field(0, "time", 1024);
  std::optional<std::string> weekday = rows.Field(0, "weekday", 1024);
  return TimeOptions(time, weekday);
}
