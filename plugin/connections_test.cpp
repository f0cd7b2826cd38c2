// The address spans whose connections are cut.
#include "plugin/connections.h"

#include <gtest/gtest.h>

namespace {

// Each row gives a text, whether it parses, and the expected bounds in host order; the bounds of
// refused rows are not compared.
TEST(ParseAddressSpanTest, TakesAnAddressItsSlash32AndARange) {
  const struct {
    const char* text;
    bool ok;
    uint32_t first, last;
  } cases[] = {
      {"10.0.0.1", true, 0x0a000001, 0x0a000001},
      {"10.0.0.1/32", true, 0x0a000001, 0x0a000001},
      {"10.0.0.1-10.0.0.9", true, 0x0a000001, 0x0a000009},
      {"0.0.0.0-255.255.255.255", true, 0, 0xffffffff},
      {"10.0.0.9-10.0.0.1", false, 0, 0},  // reversed
      {"10.0.0.0/24", false, 0, 0},        // a block is no login's
      {"10.0.0.256", false, 0, 0},
      {"00:16:3e:00:00:28", false, 0, 0},
      {"-t", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    std::optional<AddressSpan> span = ParseAddressSpan(c.text);
    // ASSERT rather than EXPECT: a wrongly refused text must end the test here, before the empty
    // optional is dereferenced below.
    ASSERT_EQ(span.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(span->first, c.first) << c.text;
    EXPECT_EQ(span->last, c.last) << c.text;
  }
  // Probes both ends and the address just outside each, so an off-by-one in Holds shows.
  AddressSpan range{0x0a000001, 0x0a000009};
  EXPECT_FALSE(range.Holds(0x0a000000));
  EXPECT_TRUE(range.Holds(0x0a000001));
  EXPECT_TRUE(range.Holds(0x0a000009));
  EXPECT_FALSE(range.Holds(0x0a00000a));
}

}  // namespace
