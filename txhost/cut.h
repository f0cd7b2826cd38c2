// What txhost's operator commands take from the plug-in's own settings
// file, and the cutting of a purged subject's connections with it.
#ifndef TARVEX_TXHOST_CUT_H_
#define TARVEX_TXHOST_CUT_H_

#include <string>

#include "plugin/status.h"
#include "state/own_settings.h"
#include "txhost/report.h"

namespace txops {

// With CUT_CONNECTIONS on, deletes the connection tracking entries of
// `address` (an address or a range, as a login gives it; "" for a login by
// MAC alone, which cuts nothing) and prints what it cut, or with a dry run
// what it would cut, as "PROGRAM: ..." lines. Prints nothing when the
// setting is off. A failure is returned with what to do.
::Status CutConnectionsOf(const std::string& address, const char* program,
                          const txstate::OwnSettings& settings);

// For txhost check: a warning when CUT_CONNECTIONS is on and the connection
// tracking table cannot be reached (no module, no right to it), so that a
// logout would not end the user's connections. Nothing otherwise; a file
// that cannot be parsed is the settings check's finding.
void CheckCutConnections(Report* report);

}  // namespace txops

#endif  // TARVEX_TXHOST_CUT_H_
