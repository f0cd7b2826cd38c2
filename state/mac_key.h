// A MAC as a key of the state folder: one spelling for one device.
#ifndef TARVEX_STATE_MAC_KEY_H_
#define TARVEX_STATE_MAC_KEY_H_

#include <optional>
#include <string>
#include <string_view>

namespace txstate {

// `mac` as six octets of two lower-case hex digits joined by ':'
// ("0:16:3E:0:0:28" -> "00:16:3e:00:00:28"), or nullopt when it is not six
// groups of one or two hex digits joined by ':' (what iptables' mac match
// takes).
std::optional<std::string> NormalisedMac(std::string_view mac);

}  // namespace txstate

#endif  // TARVEX_STATE_MAC_KEY_H_
