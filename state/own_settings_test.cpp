/*
 * Runs ParseOwnSettings on an in-memory map in place of the settings file. Parse supplies the
 * lookup, which answers "" for a key the map lacks, and that is how the parser learns that a key
 * is absent. One test covers defaults and accepted values, the other covers refusals and their
 * wording.
 */
#include "state/own_settings.h"

#include <gtest/gtest.h>

#include <map>

namespace txstate {
namespace {

StatusOr<OwnSettings> Parse(const std::map<std::string, std::string>& file) {
  return ParseOwnSettings([&file](const std::string& key) {
    auto it = file.find(key);
    return it == file.end() ? std::string() : it->second;
  });
}

TEST(OwnSettingsTest, DefaultsWhenAbsentAndEachKeyRead) {
  StatusOr<OwnSettings> none = Parse({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->lock_wait, 30);
  EXPECT_FALSE(none->user_chains);
  EXPECT_FALSE(none->static_swap);
  EXPECT_FALSE(none->cut_connections);
  EXPECT_TRUE(none->syslog);

  // Each value differs from its default, so a key that was ignored would show. The "0" also proves
  // that a wait of zero is a real setting and does not fall back to 30.
  StatusOr<OwnSettings> all = Parse({{"LOCK_WAIT", "0"},
                                     {"USER_CHAINS", "on"},
                                     {"STATIC_SWAP", "on"},
                                     {"CUT_CONNECTIONS", "on"},
                                     {"SYSLOG", "off"}});
  ASSERT_TRUE(all.ok()) << all.reason();
  EXPECT_EQ(all->lock_wait, 0);
  EXPECT_TRUE(all->user_chains);
  EXPECT_TRUE(all->static_swap);
  EXPECT_TRUE(all->cut_connections);
  EXPECT_FALSE(all->syslog);
  // The upper limit itself is accepted; 3601 in the next test is the first value beyond it.
  EXPECT_EQ(Parse({{"LOCK_WAIT", "3600"}})->lock_wait, 3600);
}

TEST(OwnSettingsTest, RefusesBadValuesNamingKeyAndValue) {
  const std::pair<const char*, const char*> bad[] = {
      {"LOCK_WAIT", "abc"},  {"LOCK_WAIT", "-1"},  {"LOCK_WAIT", "3601"},
      {"LOCK_WAIT", "1.5"},  {"LOCK_WAIT", "99999999999"},
      {"USER_CHAINS", "ON"}, {"SYSLOG", "yes"},    {"CUT_CONNECTIONS", "1"},
  };
  for (const auto& [key, value] : bad) {
    StatusOr<OwnSettings> s = Parse({{key, value}});
    EXPECT_FALSE(s.ok()) << key << "=" << value;
    // Looks for key and value as one "KEY=VALUE" text, so a message that names only the key fails.
    EXPECT_NE(s.reason().find(std::string(key) + "=" + value), std::string::npos)
        << s.reason();
    EXPECT_NE(s.reason().find("/var/tarvex/sysrulesloader/settings"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace txstate
