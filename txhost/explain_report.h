// What txhost explain prints: the packet asked about, the verdict, the
// deciding rule and its origin, the marks and class, the path, and where
// it stopped when it could not decide; as text for the operator or as
// JSON (field names in docs/txhost.1). Pure formatting.
#ifndef TARVEX_TXHOST_EXPLAIN_REPORT_H_
#define TARVEX_TXHOST_EXPLAIN_REPORT_H_

#include <optional>
#include <string>
#include <vector>

#include "txhost/explain_origin.h"
#include "txhost/explain_walk.h"

namespace txexplain {

struct Explained {
  Packet asked;    // the packet as given (in and out filled)
  std::string at;  // the moment, "YYYY-MM-DD HH:MM" (kernel zone)
  Walk walk;
  Origin decided_origin;             // of walk.decided_by, when set
  std::vector<Origin> path_origins;  // one per walk.path entry
  Origin undecided_origin;           // of walk.undecided_rule, when set
};

// The text report, lines ending in '\n'.
std::string FormatText(const Explained& e);

// The JSON report: one object, then '\n'.
std::string FormatJson(const Explained& e);

}  // namespace txexplain

#endif  // TARVEX_TXHOST_EXPLAIN_REPORT_H_
