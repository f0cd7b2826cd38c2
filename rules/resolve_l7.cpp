#include <optional>
#include <string>
#include <vector>

#include "db/session.h"
#include "plugin/log.h"
#include "rules/general_rule_loader.h"

std::vector<GeneralRuleLoader::ItemL7> GeneralRuleLoader::ID2L7(
    std::string id) {
  std::vector<ItemL7> names;
  std::string quoted = Quote(id);
  // The application `id` itself (when its group is set and is not the text
  // NULL) and every member of group `id`.
  std::string query = "select * from L7_segment where (lid = " + quoted +
                      " AND lgid != 'NULL') OR (lgid =" + quoted + ")";
  Rows rows = Select(query, Named("application lookup failed", id));
  if (rows.count() == 0) {
    DoLog("rows == 0 for query:%s\n", query.c_str());
    return names;
  }
  for (unsigned long long row = 0; row < rows.count(); ++row) {
    std::optional<std::string> name = rows.Field(row, "lname", 1024);
    if (name) names.emplace_back(std::move(*name), "");
  }
  return names;
}
