#include <optional>
#include <string>

#include "db/session.h"
#include "db/whole_field.h"
#include "plugin/log.h"
#include "rules/general_rule_loader.h"
#include "rules/stored_value.h"

std::string GeneralRuleLoader::ConvertTime(std::string query,
                                           const std::string& name) {
  return FindTime(query, name).value_or("");
}

std::optional<std::string> GeneralRuleLoader::FindTime(
    const std::string& query, const std::string& name) {
  const std::string what = "time window lookup failed";
  Rows rows = Select(query, name.empty() ? what : Named(what, name));
  if (rows.count() == 0) {
    DoLog("rows == 0 for query:%s\n", query.c_str());
    return std::nullopt;
  }
  // Only the first row counts.
  std::optional<std::string> time = ReadWholeField(rows.get(), 0, "time");
  std::optional<std::string> weekday = ReadWholeField(rows.get(), 0, "weekday");
  // A window or weekday that is not one would run the rule at other hours
  // or days than written: it fails the load.
  return CheckedTimeOptions(rows.Field(0, "tid", 1024).value_or(""),
                            time, weekday);
}
