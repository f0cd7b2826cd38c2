/*
 * Reads a MAC group by group and writes each as two lower-case digits, giving up at the first
 * departure from the form.
 */
#include "state/mac_key.h"

namespace txstate {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> NormalisedMac(std::string_view mac) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  size_t pos = 0;
  for (int group = 0; group < 6; ++group) {
    if (group > 0) {
      if (pos >= mac.size() || mac[pos] != ':') return std::nullopt;
      ++pos;
    }
    int value = 0;
    size_t digits = 0;
    // Reads up to three digits so that a third one is noticed and refused below.
    while (pos < mac.size() && digits < 3 && HexValue(mac[pos]) >= 0) {
      value = value * 16 + HexValue(mac[pos]);
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 2) return std::nullopt;
    if (group > 0) out.push_back(':');
    // A lone "A" gives value 10: 10 >> 4 is 0 and 10 & 15 is 10, so "0a".
    out.push_back(kHex[value >> 4]);
    out.push_back(kHex[value & 15]);
  }
  if (pos != mac.size()) return std::nullopt;
  return out;
}

}  // namespace txstate
