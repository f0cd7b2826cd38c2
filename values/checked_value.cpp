/*
 * Turns a value that fails its checks into a logged and thrown RefusedValue, and applies this to
 * the fields of a policy line. RequireGoodValue wraps a plain reason and hands it to RequireGood,
 * which does the logging and throwing; CheckedPolicyFields runs its trimmed fields through both,
 * with RowColumn naming the place. The first problem found ends the check, so a caller gets either
 * all four fields or an exception.
 */
#include "values/checked_value.h"

#include "plugin/log.h"
#include "values/value_checks.h"

void RequireGood(const ValueProblem& problem, const std::string& where,
                 std::string_view value) {
  if (!problem) return;
  std::string message = RefusalText(where, value, problem);
  DoLog("%s\n", message.c_str());
  throw RefusedValue(message);
}

void RequireGoodValue(const std::string& problem, const std::string& where,
                      std::string_view value, const char* mend) {
  RequireGood(ValueProblem{problem, mend}, where, value);
}

std::string RowColumn(const char* table, const char* key, std::string_view id,
                      const char* column) {
  std::string text = std::string(table) + " " + key + " ";
  // The row's key is shown as the other values are, but without quotes.
  std::string quoted = QuotedForMessage(id);
  // Skips the opening quote and stops before the closing one: a quoted 12 is four characters long,
  // so two are taken from position 1.
  text.append(quoted, 1, quoted.size() - 2);
  return text + " column " + column;
}

PolicyFields CheckedPolicyFields(const std::string& id,
                                 const std::string& login,
                                 const PolicyFields& fields) {
  PolicyFields checked;
  checked.service = TrimListBlanks(TrimBlanks(fields.service), ',');
  checked.time = TrimListBlanks(TrimBlanks(fields.time), ',');
  checked.action = TrimBlanks(fields.action);
  checked.level = TrimBlanks(fields.level);
  // The values are references into checked, so the trimmed text is what gets tested and measured,
  // not the stored one.
  const struct {
    const std::string& value;
    const char* table;
    const char* key;
    const std::string& row;
    const char* column;
    size_t limit;
  } checks[] = {
      {checked.service, "user_policy", "id", id, "service",
       kPolicyServiceLimit},
      {checked.time, "user_policy", "id", id, "time", kPolicyFieldLimit},
      {checked.action, "user_policy", "id", id, "action", kPolicyFieldLimit},
      {checked.level, "account", "login", login, "level", kPolicyFieldLimit},
  };
  for (const auto& c : checks) {
    std::string problem = PolicyFieldProblem(c.value);
    // The length is looked at only when the characters pass, and the limit itself is allowed: a
    // time of 127 bytes passes, 128 is refused.
    if (problem.empty() && c.value.size() > c.limit) {
      problem = "is longer than " + std::to_string(c.limit) +
                " characters, the most a policy line's field holds";
    }
    RequireGoodValue(problem, RowColumn(c.table, c.key, c.row, c.column),
                     c.value);
  }
  RequireGood(NameListProblem(checked.service, "service"),
              RowColumn("user_policy", "id", id, "service"), checked.service);
  RequireGood(NameListProblem(checked.time, "time"),
              RowColumn("user_policy", "id", id, "time"), checked.time);
  RequireGood(PolicyActionProblem(checked.action),
              RowColumn("user_policy", "id", id, "action"), checked.action);
  if (checked.level.empty()) {
    RequireGood({"is empty: every policy row of the user would give no rule",
                 "write the user's level (e.g. 1)"},
                RowColumn("account", "login", login, "level"), checked.level);
  }
  return checked;
}

