// The system log line's form: quoting, the RFC 3164 head, and the send.
#include "plugin/syslog_line.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/harness.h"
#include "tests/support/syslog_listener.h"

namespace {

TEST(QuoteSyslogValueTest, QuotesWhatWouldNotSplitBack) {
  const struct {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"alice", "alice"},
      {"192.168.1.10-192.168.1.20", "192.168.1.10-192.168.1.20"},
      {"00:16:3e:00:00:28", "00:16:3e:00:00:28"},
      {"", "\"\""},
      {"Load User Rules.", "\"Load User Rules.\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"k=v", "\"k=v\""},
      {"two\nlines\ttab\r", "\"two\\nlines\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteSyslogValue(c.value), c.quoted) << c.value;
  }
}

TEST(FormatSyslogLineTest, WritesTheHeadAsSyslogDoesAndTheFields) {
  txtest::ScopedEnv tz("TZ", "UTC");
  tzset();
  const std::time_t when = 86400 * 9 + 3723;  // Jan 10 01:02:03 1970
  EXPECT_EQ(
      FormatSyslogLine(
          {{"command", "loaduserrules"}, {"user", "a b"}, {"result", "ok"}},
          false, when, 4242),
      "<30>Jan 10 01:02:03 sysrulesloader[4242]: command=loaduserrules "
      "user=\"a b\" result=ok");
  // A failure is of severity err; a day below ten is padded with a blank.
  EXPECT_EQ(FormatSyslogLine({{"result", "failed"}}, true, 3723, 7),
            "<27>Jan  1 01:02:03 sysrulesloader[7]: result=failed");
}

TEST(SendSyslogDatagramTest, ReachesTheSocketUnderTheRootAndNeedsNone) {
  txtest::TempDir root;
  txtest::ScopedEnv tarvex_root("TARVEX_ROOT", root.path());
  EXPECT_FALSE(SendSyslogDatagram("<30>nobody listens"));  // no failure
  txtest::SyslogListener listener(root.path());
  EXPECT_TRUE(SendSyslogDatagram("<30>one"));
  EXPECT_TRUE(SendSyslogDatagram("<30>two"));
  EXPECT_EQ(listener.Take(), (std::vector<std::string>{"<30>one", "<30>two"}));
}

}  // namespace
