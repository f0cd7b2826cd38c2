// The service step of the user rule loader: the rule items of one time name
// and one service name of a user's policy record.
#ifndef TARVEX_LOADERS_SERVICE_STEP_H_
#define TARVEX_LOADERS_SERVICE_STEP_H_

#include <string>
#include <vector>

#include "host/configvar.h"
#include "loaders/user_rule_loader.h"
#include "rules/general_rule_loader.h"
#include "state/origin.h"

// Appends to loader.items the items of service `service_name` in the time
// window of `time_name`: one port item per destination and port of each
// port row, or, for a service without port rows, one address item per
// destination. Layer-7 rows append nothing; they run the layer-7 step.
// `action` decides DROP or ACCEPT; `auth` 1 makes mark items of mangle
// "authmangle" instead. `settings` is the companion module's (its ENABLE
// "on" drops the MAC match). A statement that cannot run is logged and
// throws Exception with what failed ("service lookup failed for \"web\":
// ...", "address lookup failed ...", "address group lookup failed ...",
// "time window lookup failed ...", and those of ID2Port and the layer-7
// step); the items appended before stay. A stored address, port or
// protocol that cannot stand as it is in a rule throws Exception (logged)
// naming its table, row and column. Every name and identifier enters its
// statement quoted.
void RunServiceStep(UserRuleLoader& loader, const std::string& time_name,
                    const std::string& service_name, const std::string& action,
                    int auth, ConfigVAR& settings);

// One entry of a service's destination list.
struct Destination {
  std::string address;   // an address, network or range; "" for none
  bool negated = false;  // the rules match every destination but address
  // The service_policy and ip_segment rows it was read from.
  std::vector<txstate::OriginRow> rows = {};
};

// The destination of an ip_segment row: `segment` without the blanks around
// it, negated when `type` is exactly "1". Absent values count as empty.
// Throws Exception (logged) naming ip_segment, the row's `ipid` and the
// column when the segment is not one IPv4 address, network or range.
Destination DestinationEntry(const std::string& ipid, const std::string& type,
                             const std::string& segment);

// The MAC match of the items: "" when `mac` is not given ("", "-", "-t",
// "-T") or the companion module is enabled, else "-m mac --mac-source MAC".
std::string ItemMacMatch(const std::string& mac, bool halvrane_enabled);

// What every item of one service step shares.
struct ItemShape {
  int auth;            // 1: mangle/authmangle/MARK
  std::string source;  // the user's address
  std::string action;  // DROP when it contains "DROP", else ACCEPT
  std::string time;    // the time match options
  std::string mac;     // the MAC match
};

// One item of `shape` for `destination` (its address may be empty), `port`
// and `protocol` (both empty for an address item). A source that is not
// given ("", "-t", ...) is left out when the item has a MAC match, which
// then names the user; otherwise it stays as it is.
GeneralRuleLoader::Item UserItem(const ItemShape& shape,
                                 const Destination& destination,
                                 const std::string& port,
                                 const std::string& protocol);

#endif  // TARVEX_LOADERS_SERVICE_STEP_H_
