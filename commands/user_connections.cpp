#include "commands/user_connections.h"

#include <cstdio>

#include "host/dry_run.h"
#include "plugin/connections.h"

Status CutUserConnections(const std::string& ip,
                          const txstate::OwnSettings& settings) {
  if (!settings.cut_connections) return Status();
  if (ip.empty() || ip == "-t") {
    std::printf("cut connections: none for a login by MAC alone\n");
    return Status();
  }
  std::optional<AddressSpan> span = ParseAddressSpan(ip);
  if (!span) {
    return Status::Error("cannot cut the connections of " + ip +
                         ": not an address or a range");
  }
  const bool count_only = TarvexAppliesNothing();
  StatusOr<CutResult> cut = CutConnections(*span, count_only);
  if (!cut.ok()) {
    return Status::Error(cut.reason() + "; the rules of " + ip +
                         " are removed, its open connections are not cut "
                         "(txhost purge " +
                         ip + " cuts them)");
  }
  if (count_only) {
    std::printf("cut connections of %s: %d would be deleted\n", ip.c_str(),
                cut->matched);
  } else {
    std::printf("cut connections of %s: %d deleted\n", ip.c_str(),
                cut->deleted);
  }
  return Status();
}
