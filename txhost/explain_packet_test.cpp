// The packet's fields as explain reads them from its options, and the
// calendar behind the time match.
#include "txhost/explain_packet.h"

#include <gtest/gtest.h>

namespace txexplain {
namespace {

TEST(ExplainPacketTest, AddressesBlocksAndMacs) {
  struct {
    const char* text;
    bool ok;
  } addresses[] = {
      {"192.168.1.10", true},    {"0.0.0.0", true},
      {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},          {"1.2.3.4.5", false},
      {"1.2.3.", false},         {"a.b.c.d", false},
      {"1..2.3", false},         {"", false},
      {"1.2.3.4/32", false},
  };
  // An accepted address must also come back letter for letter from FormatAddress, so the rows
  // marked true hold only the plain spelling, without leading zeros.
  for (const auto& a : addresses) {
    EXPECT_EQ(ParseAddress(a.text).has_value(), a.ok) << a.text;
    if (a.ok) {
      EXPECT_EQ(FormatAddress(*ParseAddress(a.text)), a.text);
    }
  }
  struct {
    const char* block;
    const char* inside;
    const char* outside;
  } blocks[] = {
      {"10.0.0.0/8", "10.255.0.1", "11.0.0.0"},
      {"192.168.1.10/32", "192.168.1.10", "192.168.1.11"},
      {"192.168.1.10", "192.168.1.10", "192.168.1.11"},
      {"0.0.0.0/0", "203.0.113.1", nullptr},
  };
  for (const auto& b : blocks) {
    std::optional<Block> block = ParseBlock(b.block);
    ASSERT_TRUE(block) << b.block;
    EXPECT_TRUE(block->Contains(*ParseAddress(b.inside))) << b.block;
    // The /0 block has a zero mask, so Contains compares 0 with 0 and holds for every address; its
    // row has no outside address to try.
    if (b.outside) {
      EXPECT_FALSE(block->Contains(*ParseAddress(b.outside))) << b.block;
    }
  }
  EXPECT_FALSE(ParseBlock("10.0.0.0/33"));
  // A slash with nothing after it is refused, not read as the bare address.
  EXPECT_FALSE(ParseBlock("10.0.0.0/"));
  EXPECT_EQ(ParseMac("00:16:3E:00:00:0A"), "00:16:3e:00:00:0a");
  EXPECT_FALSE(ParseMac("00:16:3e:00:00"));
  EXPECT_FALSE(ParseMac("00-16-3e-00-00-0a"));
  EXPECT_FALSE(ParseMac("00:16:3e:00:00:0g"));
}

TEST(ExplainPacketTest, MinutesInTheKernelsZone) {
  struct {
    const char* text;
    int minutes_west;
    int64_t utc;  // -1: refused
  } cases[] = {
      {"1970-01-01 00:00", 0, 0},
      {"2026-12-31 10:30", 0, 1798713000},
      {"2026-12-31 10:30", -120, 1798713000 - 7200},  // two hours east
      {"2026-12-31 10:30", 300, 1798713000 + 18000},  // five hours west
      {"2028-02-29 00:00", 0, 1835395200},
      {"2026-02-29 00:00", 0, -1},
      {"2026-13-01 00:00", 0, -1},
      {"2026-12-31 24:00", 0, -1},
      {"2026-12-31 10:60", 0, -1},
      {"2026-12-31T10:30", 0, -1},
      {"2026-12-31 10:30:00", 0, -1},
      {"26-12-31 10:30", 0, -1},
  };
  for (const auto& c : cases) {
    // The zone offset is added to the local reading: 10:30 at -120 is 08:30 UTC, 7200 seconds
    // less. Since -1 stands for a refusal, no row may expect the real moment -1.
    std::optional<int64_t> utc = ParseLocalMinute(c.text, c.minutes_west);
    EXPECT_EQ(utc.value_or(-1), c.utc) << c.text;
    if (utc) {
      EXPECT_EQ(FormatLocalMinute(*utc, c.minutes_west), c.text);
    }
  }
  // 2026-12-31 was a Thursday; 1969-12-31 a Wednesday.
  Civil c = ToCivil(1798713000);
  EXPECT_EQ(c.weekday, 4);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.second_of_day, 10 * 3600 + 30 * 60);
  // One second before the epoch belongs to the day before it, so the split has to round down.
  // Rounding towards zero would give Thursday and a negative second of the day.
  EXPECT_EQ(ToCivil(-1).weekday, 3);
  EXPECT_EQ(ToCivil(-1).second_of_day, 86399);
  EXPECT_EQ(HexDigits(0), "0");
  EXPECT_EQ(HexDigits(0xffffffff), "ffffffff");
  // The second argument is a least width: 0x10 has two digits and gets two zeros in front.
  EXPECT_EQ(HexDigits(0x10, 4), "0010");
}

}  // namespace
}  // namespace txexplain
