/*
 * Runs NormalisedMac over a table of spellings, some with the key they must give and some that
 * must be refused.
 */
#include "state/mac_key.h"

#include <gtest/gtest.h>

namespace {

TEST(NormalisedMacTest, OneSpellingPerDeviceAndRefusals) {
  // The refusals cover too many and too few groups, a third digit, empty groups at either end and
  // inside, other separators and a character that is no hex digit.
  const struct {
    const char* mac;
    const char* key;  // nullptr: refused
  } cases[] = {
      {"00:16:3E:00:00:28", "00:16:3e:00:00:28"},
      {"00:16:3e:00:00:28", "00:16:3e:00:00:28"},
      {"0:16:3e:0:0:28", "00:16:3e:00:00:28"},
      {"ff:FF:0:a:B:c", "ff:ff:00:0a:0b:0c"},
      {"00:16:3e:00:00:28:01", nullptr},  // seven octets
      {"00:16:3e:00:00", nullptr},        // five
      {"000:16:3e:00:00:28", nullptr},    // three digits
      {"00:16:3e:00:00:", nullptr},
      {":00:16:3e:00:00:28", nullptr},
      {"00::16:3e:00:00", nullptr},
      {"0016.3e00.0028", nullptr},
      {"00:16:3g:00:00:28", nullptr},
      {"", nullptr},
      {"-t", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> key = txstate::NormalisedMac(c.mac);
    if (c.key == nullptr) {
      EXPECT_FALSE(key.has_value()) << c.mac;
    } else {
      // value_or makes an unexpected refusal show up as a readable mismatch.
      EXPECT_EQ(key.value_or("(refused)"), c.key) << c.mac;
    }
  }
}

}  // namespace
