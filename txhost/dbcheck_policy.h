// txhost check --policy: the whole policy database and the mark files read
// with the commands' own grammar of stored values (values/), one finding
// per row that a command would refuse (FAIL) or that is a static negation
// (WARN), each naming the table, key and column with what to write.
#ifndef TARVEX_TXHOST_DBCHECK_POLICY_H_
#define TARVEX_TXHOST_DBCHECK_POLICY_H_

#include <mysql.h>

#include "txhost/report.h"

namespace txops {

// Adds the findings of every table the commands read over `conn`, and of
// the ethernet settings and traffic match files; an ok finding per table
// with nothing to say. A statement that cannot run is a FAIL of its table.
void CheckPolicy(Report* report, MYSQL* conn);

// Adds a WARN for each settings switch that is neither "on" nor "off" (read
// as off), and a FAIL for a PROXY_PORT that the web proxy's rules would use
// and that cannot stand in them (a WARN when no such rule is built).
void CheckPolicySettings(Report* report);

}  // namespace txops

#endif  // TARVEX_TXHOST_DBCHECK_POLICY_H_
