#include "txhost/cut.h"

#include <cstdio>

#include "host/configvar.h"
#include "host/dry_run.h"
#include "plugin/connections.h"

namespace txops {

::StatusOr<txstate::OwnSettings> ReadOwnSettings() {
  ConfigVAR file(txstate::kOwnSettingsFile, "=");
  return txstate::ParseOwnSettings(
      [&](const std::string& key) { return file[key.c_str()]; });
}

::Status CutConnectionsOf(const std::string& address, const char* program,
                        const txstate::OwnSettings& settings) {
  if (!settings.cut_connections) return ::Status();
  if (address.empty()) {
    std::printf(
        "%s: a login by MAC alone: no address whose connections to cut\n",
        program);
    return ::Status();
  }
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
  if (TarvexDryRun()) {
    std::printf("%s: %s: would cut %d connection(s)\n", program,
                address.c_str(), cut->matched);
  } else {
    std::printf("%s: %s: cut %d connection(s)\n", program, address.c_str(),
                cut->deleted);
  }
  return ::Status();
}

}  // namespace txops
