// The packet that txhost explain walks through the gateway's chains: the
// first packet of a new IPv4 connection, as netfilter sees it on its way,
// and the clock that the time match reads. Pure values, no I/O.
#ifndef TARVEX_TXHOST_EXPLAIN_PACKET_H_
#define TARVEX_TXHOST_EXPLAIN_PACKET_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace txexplain {

enum class Protocol { kTcp, kUdp, kIcmp };

// "tcp", "udp" or "icmp".
const char* ProtocolName(Protocol protocol);

// The IP protocol number of `protocol` (6, 17, 1).
int ProtocolNumber(Protocol protocol);

struct Packet {
  uint32_t src = 0;  // IPv4 address, host byte order
  uint32_t dst = 0;
  std::optional<std::string> mac;  // source MAC, lower case; unknown if unset
  Protocol protocol = Protocol::kTcp;
  std::optional<int> sport;  // tcp/udp only; unknown if unset
  std::optional<int> dport;  // tcp/udp only; unknown if unset
  std::string in;            // incoming interface ("" where there is none)
  std::string out;           // outgoing interface, known after routing
  uint32_t mark = 0;         // the packet mark (nfmark)
  std::optional<std::string> priority;  // the class set by CLASSIFY
  bool dnat = false;  // its destination was changed by DNAT or REDIRECT
};

// The moment the packet passes, and the kernel's time zone (as the kernel
// keeps it: minutes west of UTC, no daylight saving), which the time match
// reads with --kerneltz.
struct Clock {
  int64_t utc = 0;       // seconds since the epoch
  int minutes_west = 0;  // the kernel's tz_minuteswest
};

// The address in dotted-quad text "a.b.c.d"; nullopt for anything else.
std::optional<uint32_t> ParseAddress(std::string_view text);

// "a.b.c.d" of `address`.
std::string FormatAddress(uint32_t address);

// An address block "a.b.c.d" or "a.b.c.d/n" (0 <= n <= 32) as its base and
// mask; nullopt when it is not one.
struct Block {
  uint32_t base = 0;
  uint32_t mask = 0;
  bool Contains(uint32_t address) const {
    return (address & mask) == (base & mask);
  }
};
std::optional<Block> ParseBlock(std::string_view text);

// A MAC address "aa:bb:cc:dd:ee:ff" (either case) in lower case; nullopt
// when it is not one.
std::optional<std::string> ParseMac(std::string_view text);

// A moment split into calendar fields, all read as UTC.
struct Civil {
  int year = 1970;
  int month = 1;          // 1..12
  int day = 1;            // 1..31
  int weekday = 4;        // 0 Sunday .. 6 Saturday
  int second_of_day = 0;  // 0..86399
};
Civil ToCivil(int64_t seconds);

// Seconds since the epoch of the UTC moment given by the fields; nullopt
// when they are not a real date and time of day.
std::optional<int64_t> FromCivil(int year, int month, int day, int hour,
                                 int minute, int second);

// Seconds since the epoch of 'YYYY-MM-DD HH:MM' read in the time zone
// `minutes_west` minutes west of UTC; nullopt when the text is not such a
// time (or not a real date).
std::optional<int64_t> ParseLocalMinute(std::string_view text,
                                        int minutes_west);

// 'YYYY-MM-DD HH:MM' of the moment `seconds` read in the time zone
// `minutes_west` minutes west of UTC: the inverse of ParseLocalMinute.
std::string FormatLocalMinute(int64_t seconds, int minutes_west);

// `value` in lower-case hex digits (no "0x"), at least `digits` of them.
std::string HexDigits(uint64_t value, size_t digits = 1);

}  // namespace txexplain

#endif  // TARVEX_TXHOST_EXPLAIN_PACKET_H_
