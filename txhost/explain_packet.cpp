/*
 * Converts between text and the values a packet trace works with: protocols, IPv4 addresses and
 * blocks, MAC addresses, dates and hexadecimal numbers. The parsers return nullopt for text they
 * cannot read in full. Addresses are held with the first octet in the highest byte. Dates go
 * through day counts, where DaysFromCivil and ToCivil are inverses; a time zone is given in
 * minutes west of UTC, added when local time is read and subtracted when it is printed.
 */
#include "txhost/explain_packet.h"

#include <cctype>

namespace txexplain {

namespace {

// The number in `text` (digits only, at most `max`); nullopt otherwise.
std::optional<int> Number(std::string_view text, int max) {
  // Ten digits at most keep value far below the int64_t limit, so a long text cannot wrap around
  // into the range.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<int>(value);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last. For 2000-03-01 era is 5, yoe, doy
  // and doe are 0, and the result is 5 times 146097 less 719468, or 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

const char* ProtocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::kTcp:
      return "tcp";
    case Protocol::kUdp:
      return "udp";
    case Protocol::kIcmp:
      return "icmp";
  }
  return "tcp";
}

int ProtocolNumber(Protocol protocol) {
  switch (protocol) {
    case Protocol::kTcp:
      return 6;
    case Protocol::kUdp:
      return 17;
    case Protocol::kIcmp:
      return 1;
  }
  return 6;
}

std::optional<uint32_t> ParseAddress(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all the remaining text, so 1.2.3.4.5 fails on 4.5, and 1.2.3 fails for
    // want of a third dot.
    size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::optional<int> octet = Number(text.substr(0, dot), 255);
    if (!octet || dot > 3) return std::nullopt;
    address = (address << 8) | static_cast<uint32_t>(*octet);
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return address;
}

std::string FormatAddress(uint32_t address) {
  return std::to_string(address >> 24) + "." +
         std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." +
         std::to_string(address & 255);
}

std::optional<Block> ParseBlock(std::string_view text) {
  size_t slash = text.find('/');
  std::optional<uint32_t> base = ParseAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  int bits = 32;
  if (slash != std::string_view::npos) {
    std::optional<int> n = Number(text.substr(slash + 1), 32);
    if (!n) return std::nullopt;
    bits = *n;
  }
  // A shift by 32 is undefined for a 32-bit value, so /0 is handled apart. For /24 the shift is by
  // 8 and the mask 0xffffff00.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return Block{*base, mask};
}

std::optional<std::string> ParseMac(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::string mac;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    mac.push_back(
        static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return mac;
}

Civil ToCivil(int64_t seconds) {
  // Rounds down for times before 1970: -1 gives day -1 and second 86399, where plain division
  // would give day 0 and a negative second.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  Civil c;
  c.second_of_day = static_cast<int>(seconds - days * 86400);
  // days % 7 lies between -6 and 6; adding 11 keeps the sum positive and gives 4 for day 0, with
  // Sunday as 0.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01: Thu
  // Civil from days (proleptic Gregorian).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // civil year.
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
  return c;
}

std::optional<int64_t> FromCivil(int year, int month, int day, int hour,
                                 int minute, int second) {
  // The month is checked before DaysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
         second;
}

std::optional<int64_t> ParseLocalMinute(std::string_view text,
                                        int minutes_west) {
  // YYYY-MM-DD HH:MM
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' ||
      text[10] != ' ' || text[13] != ':') {
    return std::nullopt;
  }
  std::optional<int> year = Number(text.substr(0, 4), 9999);
  std::optional<int> month = Number(text.substr(5, 2), 99);
  std::optional<int> day = Number(text.substr(8, 2), 99);
  std::optional<int> hour = Number(text.substr(11, 2), 99);
  std::optional<int> minute = Number(text.substr(14, 2), 99);
  if (!year || !month || !day || !hour || !minute) return std::nullopt;
  std::optional<int64_t> local =
      FromCivil(*year, *month, *day, *hour, *minute, 0);
  if (!local) return std::nullopt;
  // One hour east of UTC is -60, so 12:00 local becomes 11:00 UTC.
  return *local + int64_t{minutes_west} * 60;
}

std::string FormatLocalMinute(int64_t seconds, int minutes_west) {
  Civil c = ToCivil(seconds - int64_t{minutes_west} * 60);
  auto two = [](int n) {
    return std::string(1, char('0' + n / 10 % 10)) + char('0' + n % 10);
  };
  return std::to_string(c.year) + "-" + two(c.month) + "-" + two(c.day) + " " +
         two(c.second_of_day / 3600) + ":" + two(c.second_of_day / 60 % 60);
}

std::string HexDigits(uint64_t value, size_t digits) {
  std::string text;
  // The loop runs at least once, so 0 gives one digit. digits is a minimum: 0x10 with 4 gives
  // 0010, and a longer value is not cut.
  do {
    text.insert(text.begin(), "0123456789abcdef"[value & 15]);
    value >>= 4;
  } while (value != 0);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

}  // namespace txexplain
