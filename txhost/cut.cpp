/*
 * Ends the tracked connections of an address on behalf of the operator commands, and warns in
 * txhost check when that could not work. Both functions depend on the CUT_CONNECTIONS setting: the
 * first is handed the settings by its caller, the second reads them itself.
 */
#include "txhost/cut.h"

#include <cstdio>

#include "host/dry_run.h"
#include "host/tarvex_root.h"
#include "plugin/connections.h"
#include "txhost/own_state.h"

namespace txops {

::Status CutConnectionsOf(const std::string& address, const char* program,
                          const txstate::OwnSettings& settings) {
  if (!settings.cut_connections) return ::Status();
  if (address.empty()) {
    std::printf(
        "%s: a login by MAC alone: no address whose connections to cut\n",
        program);
    return ::Status();
  }
  // The text is parsed before the tracking table is touched, so a malformed address cuts nothing.
  std::optional<AddressSpan> span = ParseAddressSpan(address);
  if (!span) {
    return ::Status::Error("cannot cut the connections of \"" + address +
                           "\": not an address or a range of addresses");
  }
  StatusOr<CutResult> cut = CutConnections(*span, TarvexDryRun());
  if (!cut.ok()) {
    return ::Status::Error(cut.reason() +
                           "; its rules are removed, its connections may still "
                           "pass where established traffic is accepted");
  }
  // A dry run reports the entries that matched, a real run those that were deleted.
  if (TarvexDryRun()) {
    std::printf("%s: %s: would cut %d connection(s)\n", program,
                address.c_str(), cut->matched);
  } else {
    std::printf("%s: %s: cut %d connection(s)\n", program, address.c_str(),
                cut->deleted);
  }
  return ::Status();
}

void CheckCutConnections(Report* report) {
  ::StatusOr<txstate::OwnSettings> settings = ReadOwnSettings();
  // Settings that cannot be read also end the check here, before the value is used.
  if (!settings.ok() || !settings->cut_connections) return;
  ::Status usable = ConnectionTrackingUsable();
  if (usable.ok()) return;
  std::string why = usable.reason();
  const std::string prefix = "connection tracking: ";
  // The finding is already named "connection tracking", so the same words are removed from the
  // start of the reason.
  if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
  report->Warn("connection tracking",
               why + "; CUT_CONNECTIONS=on in " +
                   TarvexPath(txstate::kOwnSettingsFile) +
                   " cannot end a user's connections at logout or purge");
}

}  // namespace txops
