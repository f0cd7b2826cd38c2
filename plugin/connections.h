// The connection tracking entries of one user's address or range, and
// their deletion: with them gone, a connection that the user opened while
// logged in stops passing wherever the gateway accepts established traffic
// before the user's own chains.
#ifndef TARVEX_PLUGIN_CONNECTIONS_H_
#define TARVEX_PLUGIN_CONNECTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "plugin/status.h"

// IPv4 addresses from `first` to `last`, both included, in host order.
struct AddressSpan {
  uint32_t first = 0;
  uint32_t last = 0;
  bool Holds(uint32_t address) const {
    return first <= address && address <= last;
  }
};

// The span of "a.b.c.d", "a.b.c.d/32" or "a.b.c.d-e.f.g.h" (first not above
// last); nullopt for anything else (a MAC, a name, a reversed range).
std::optional<AddressSpan> ParseAddressSpan(const std::string& text);

struct CutResult {
  int matched = 0;  // entries whose original or reply source lies in span
  int deleted = 0;  // of those, deleted by this call
};

// Deletes every IPv4 connection tracking entry of this network namespace
// whose original source or reply source lies in `span` (with `dry_run`,
// only counts them). An entry that vanishes on its own meanwhile counts as
// neither deleted nor failed; no entries at all is a success with 0. A
// failure (no netlink socket, no right to it, the kernel refusing the
// listing or a delete) says so and what to check; entries deleted before it
// stay deleted.
StatusOr<CutResult> CutConnections(const AddressSpan& span, bool dry_run);

// Whether the connection tracking table can be listed here, with the
// reason and what to do when it cannot.
Status ConnectionTrackingUsable();

#endif  // TARVEX_PLUGIN_CONNECTIONS_H_
