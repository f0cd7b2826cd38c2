#include <optional>
#include <string>

#include "db/handles.h"
#include "db/whole_field.h"
#include "plugin/log.h"
#include "rules/general_rule_loader.h"
#include "rules/stored_value.h"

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
  std::optional<std::string> time = ReadWholeField(res.get(), 0, "time");
  std::optional<std::string> weekday = ReadWholeField(res.get(), 0, "weekday");
  // The window's two times are words of the rule: a time that is not one
  // fails the load (a blank would start another option).
  return CheckedTimeOptions(ReadField(res.get(), 0, "tid", 1024).value_or(""),
                            time, weekday);
}
