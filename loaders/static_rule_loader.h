// The administrator's static packet filter: every active row of ip_filter
// becomes rule items of chain "fwdpolicy" in table "filter".
#ifndef TARVEX_LOADERS_STATIC_RULE_LOADER_H_
#define TARVEX_LOADERS_STATIC_RULE_LOADER_H_

#include <string>
#include <vector>

#include "rules/general_rule_loader.h"
#include "rules/stored_value.h"

// The log target added as a second target alternative to rows with logging.
extern const char kStaticLogTarget[];

class StaticRuleLoader : public GeneralRuleLoader {
 public:
  // Reads the active rows of ip_filter by ascending fid into items, one item
  // per protocol of a row (a row without protocol gives none). Values are
  // read whole and taken as CheckedFilterRow says (a dip of one blank and
  // one address is negated). Throws Exception("canot open mysql
  // connection") when no connection can be had, and, after logging the
  // statement, "filter table lookup failed: ..." or "time window lookup
  // failed for \"TID\": ..." when a statement cannot run, and RefusedValue
  // naming the row's fid and the column (logged) when a value cannot stand
  // as it is in a rule (CheckedFilterRow) or a non-empty time names no
  // time_segment tid: a filter is never loaded with rows or time windows
  // missing. In an unload a refused row is passed over instead (refusals).
  StaticRuleLoader();
  ~StaticRuleLoader() override {}

 private:
  // Appends the items of row `row` of the ip_filter result `res`.
  void AddRow(MYSQL_RES* res, unsigned long long row);
};

// The item of one ip_filter row for one protocol, its values already
// converted (addresses "#"-separated, ports through ConvertPort, target with
// the log alternative, time options).
GeneralRuleLoader::Item StaticItem(
    const std::string& protocol, const std::string& sip,
    const std::string& sport, const std::string& dip, const std::string& dport,
    const std::string& target, const std::string& time);

// The items of one ip_filter row already checked (CheckedFilterRow): one
// per protocol of the row's first and last '&'-joined protocols (none for
// an empty protocol), the address lists as alternatives, the ports through
// ConvertPort, the log target as a second target alternative when `logged`,
// and `time` (time-match options) as they stand. Pure.
std::vector<GeneralRuleLoader::Item> FilterRowItems(const FilterRow& row,
                                                    bool logged,
                                                    const std::string& time);

#endif  // TARVEX_LOADERS_STATIC_RULE_LOADER_H_
