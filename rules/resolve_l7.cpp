#include <optional>
#include <string>
#include <vector>

#include "db/handles.h"
#include "plugin/log.h"
#include "rules/general_rule_loader.h"

std::vector<GeneralRuleLoader::ItemL7> GeneralRuleLoader::ID2L7(
    std::string id) {
  std::vector<ItemL7> names;
  MYSQL* conn = connection.get();
  std::string quoted = SqlQuote(conn, id);
  // The application `id` itself (when its group is set and is not the text
  // NULL) and every member of group `id`.
  std::string query = "select * from L7_segment where (lid = " + quoted +
                      " AND lgid != 'NULL') OR (lgid =" + quoted + ")";
  RecordSet res = FetchRecords(conn, query);
  if (!res) {
    DoLog("canot execute query:%s\n", query.c_str());
    return names;
  }
  unsigned long long rows = RowCount(res.get());
  if (rows == 0) {
    DoLog("rows == 0 for query:%s\n", query.c_str());
    return names;
  }
  for (unsigned long long row = 0; row < rows; ++row) {
    std::optional<std::string> name = ReadField(res.get(), row, "lname", 1024);
    if (name) names.emplace_back(std::move(*name), "");
  }
  return names;
}
