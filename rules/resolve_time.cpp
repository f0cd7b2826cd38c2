#include <optional>
#include <string>

#include "db/handles.h"
#include "db/whole_field.h"
#include "plugin/log.h"
#include "rules/general_rule_loader.h"
#include "rules/reference_text.h"
#include "rules/stored_value.h"
#include "rules/value_checks.h"

namespace {

// A window "A-B" without the blanks around A and B.
std::string TrimmedWindow(const std::string& time) {
  size_t dash = time.find('-');
  if (dash == std::string::npos) return TrimBlanks(time);
  return TrimBlanks(time.substr(0, dash)) + "-" +
         TrimBlanks(time.substr(dash + 1));
}

}  // namespace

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
  // The window's two times are words of the rule: read whole, and a time
  // that is not one fails the load (a blank would start another option).
  std::optional<std::string> time = ReadWholeField(res.get(), 0, "time");
  if (time) {
    *time = TrimmedWindow(*time);
    RequireGoodValue(TimeWindowProblem(*time),
                     RowColumn("time_segment", "tid",
                               ReadField(res.get(), 0, "tid", 1024).value_or(""),
                               "time"),
                     *time);
  }
  std::optional<std::string> weekday = ReadField(res.get(), 0, "weekday", 1024);
  return TimeOptions(time, weekday);
}
