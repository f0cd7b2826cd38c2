// The failure of a load over a stored value that cannot stand in its place
// of a rule: logged, then thrown as the command's Exception, so that a
// policy is installed as written or not at all; and the checked fields of
// the per-user policy file.
#ifndef TARVEX_VALUES_CHECKED_VALUE_H_
#define TARVEX_VALUES_CHECKED_VALUE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "plugin/exception.h"
#include "values/row_checks.h"

// The Exception of a stored value that a command refuses (its message names
// the table, row and column, or the file, line and key). An unload catches
// it to go on with the rows that pass; everything else treats it as the
// Exception it is.
class RefusedValue : public Exception {
 public:
  using Exception::Exception;
};

// Does nothing when `problem` is good. Otherwise logs and throws
// RefusedValue with RefusalText(where, value, problem).
void RequireGood(const ValueProblem& problem, const std::string& where,
                 std::string_view value);

// Does nothing when `problem` (a reason from values/value_checks.h) is
// empty. Otherwise logs and throws RefusedValue with the message
// "WHERE: "VALUE" PROBLEM; MEND", e.g. `ip_filter fid 12 column dip:
// "10.1.1.1 10.1.1.2" holds a blank inside an address; mend the row`.
// `where` names the table, row and column, or the file and key.
void RequireGoodValue(const std::string& problem, const std::string& where,
                      std::string_view value,
                      const char* mend = "mend the row");

// "TABLE KEY ID column COLUMN", e.g. "ip_filter fid 12 column dip".
std::string RowColumn(const char* table, const char* key, std::string_view id,
                      const char* column);

// The four fields of one line of the per-user policy file.
struct PolicyFields {
  std::string service;  // ','-joined service names
  std::string time;     // ','-joined time names
  std::string action;
  std::string level;
};

// The longest values a policy line's fields take.
constexpr size_t kPolicyServiceLimit = 65534;
constexpr size_t kPolicyFieldLimit = 127;

// `fields` of user_policy row `id` (level from account `login`) with the
// blanks around the commas of the two lists, and around every field,
// dropped, so that the line's fields cannot shift. Throws RefusedValue
// naming the row and column when a field still holds a blank, a line break,
// a zero byte or a control character, or is longer than its limit
// (kPolicyServiceLimit for the service list, kPolicyFieldLimit for the
// others); when a list names nothing, the action is not exactly ACCEPT or
// DROP, or the level is empty (each of these would make the row give no
// rule, or another one).
PolicyFields CheckedPolicyFields(const std::string& id,
                                 const std::string& login,
                                 const PolicyFields& fields);

#endif  // TARVEX_VALUES_CHECKED_VALUE_H_
