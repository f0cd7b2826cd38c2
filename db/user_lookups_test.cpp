#include "db/user_lookups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/policy_db_test.h"

namespace {

using txtest::GatewayRoot;
using txtest::ScopedEnv;
using Words = std::vector<std::string>;

TEST(UserLookupsTextTest, SplitTimeService) {
  const struct {
    const char* text;
    Words pieces;
  } cases[] = {
      {"web,,mail", {"web", "mail"}},
      {",web,", {"web"}},
      {",,worktime,", {"worktime"}},
      {"", {}},
      {",,,", {}},
      {"a b,c'd", {"a b", "c'd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_time_service(c.text), c.pieces) << c.text;
  }
  // More pieces than the old fixed arrays held, longer than their slots.
  std::string many;
  for (int i = 0; i < 300; ++i) many += std::string(200, 'a' + i % 26) + ",";
  Words pieces = split_time_service(many);
  ASSERT_EQ(pieces.size(), 300u);
  EXPECT_EQ(pieces[299], std::string(200, 'a' + 299 % 26));
}

TEST(UserLookupsTextTest, StrTok) {
  const struct {
    const char* text;
    const char* before;
    const char* after;
  } cases[] = {
      {"a=b=c", "x", "c"},  {"KEY==value", "x", "value"},
      {"single", "x", "x"}, {"=only", "x", "x"},
      {"a=", "x", "x"},
  };
  for (const auto& c : cases) {
    std::string value = c.before;
    EXPECT_EQ(str_tok(c.text, &value), c.after) << c.text;
    EXPECT_EQ(value, c.after) << c.text;
  }
}

TEST(UserLookupsTextTest, GetLineAndWritefile) {
  GatewayRoot root;
  ScopedEnv tarvex_root("TARVEX_ROOT", root.path());
  root.Write("/f/two", "first\nsecond\n");
  root.Write("/f/bare", "abc");
  root.Write("/f/empty", "");
  std::string line = "unchanged";
  EXPECT_EQ(get_line("/f/two", &line), 0);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(get_line("/f/bare", &line), 0);
  EXPECT_EQ(line, "ab");  // the last character goes, line feed or not
  line = "unchanged";
  EXPECT_EQ(get_line("/f/empty", &line), -1);
  EXPECT_EQ(get_line("/f/missing", &line), -1);
  EXPECT_EQ(line, "unchanged");

  FILE* file = std::fopen(root.Path("/f/out").c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(writefile(file, "xy", 2), 1);
  EXPECT_EQ(writefile(file, "", 0), 0);
  std::fclose(file);
  EXPECT_EQ(root.Read("/f/out"), "xy");
}

// Lookups against a database of the test's own.
using UserLookupsDbTest = txtest::PolicyDbTest;

TEST_F(UserLookupsDbTest, MonitorFlagLastRowWinsAndFailuresAreReported) {
  db_->Exec(
      "INSERT INTO account (login, ifCtl) VALUES ('ann', 'on'), ('ann', "
      "'off'), ('nul', 'on'), ('nul', NULL), ('q''t', 'on')");
  std::string flag = "before";
  EXPECT_EQ(get_monitor_flag("ann", &flag), AccountLookup::kFound);
  EXPECT_EQ(flag, "off");
  EXPECT_EQ(get_monitor_flag("nul", &flag), AccountLookup::kFound);
  EXPECT_EQ(flag, "on");  // a NULL row leaves the earlier value
  EXPECT_EQ(get_monitor_flag("q't", &flag), AccountLookup::kFound);
  EXPECT_EQ(get_monitor_flag("x' or '1'='1", &flag), AccountLookup::kNoAccount);

  flag = "kept";
  EXPECT_EQ(get_monitor_flag("nobody", &flag), AccountLookup::kNoAccount);
  EXPECT_EQ(flag, "kept");
  db_->Exec("DROP TABLE account");
  EXPECT_EQ(get_monitor_flag("ann", &flag), AccountLookup::kFailed);
  EXPECT_EQ(flag, "kept");
}

TEST_F(UserLookupsDbTest, IpLockMacAndSysDef) {
  db_->Exec(
      "INSERT INTO account (login, ipbindmac) VALUES ('on1', 'on'), ('cap', "
      "'ON'), ('two', 'on'), ('two', NULL);"
      "INSERT INTO L7_segment (lname, ifSysDef) VALUES ('a', '10'), ('b', "
      "'0'), ('c', ''), ('d', '1'), ('d', ''), ('e', NULL)");
  EXPECT_EQ(get_ipLockmac("on1"), 3);
  EXPECT_EQ(get_ipLockmac("cap"), 4);
  EXPECT_EQ(get_ipLockmac("two"), 4);  // the last row's NULL counts as empty
  EXPECT_EQ(get_ipLockmac("none"), 2);

  const struct {
    const char* lname;
    int result;
  } cases[] = {{"a", 1}, {"b", 0}, {"c", 0}, {"d", 1}, {"e", 0}, {"z", 2}};
  for (const auto& c : cases) EXPECT_EQ(getifSysDef(c.lname), c.result);

  db_->Exec("DROP TABLE L7_segment; DROP TABLE account");
  EXPECT_EQ(getifSysDef("a"), 1);  // a failed statement counts as system's
  EXPECT_EQ(get_ipLockmac("on1"), 1);
}

TEST_F(UserLookupsDbTest, GetAuthReadsThePfSettings) {
  EXPECT_EQ(getAuth(), 0);
  root_.Write("/var/tarvex/pf/settings", "ENABLE=ON\n");
  EXPECT_EQ(getAuth(), 0);
  root_.Write("/var/tarvex/pf/settings", "ENABLE=on\n");
  EXPECT_EQ(getAuth(), 1);
}

TEST_F(UserLookupsDbTest, UserPolicyFile) {
  db_->Exec(
      "INSERT INTO account (login, level) VALUES ('u1', '3');"
      "INSERT INTO user_policy (id, user, service, time, action) VALUES "
      "(5, 'u1', 'mail', 'weekend', 'ACCEPT'),"
      "(2, 'u1', 'web,ftp', 'worktime', 'DROP'),"
      "(3, 'u1', 'news', NULL, 'DROP'),"
      "(4, 'u1', 'chat', '', 'DROP'),"
      "(1, 'other', 'x', 'y', 'DROP')");
  root_.Write("/var/tarvex/userconf/.keep", "");
  const std::string path = "/var/tarvex/userconf/u1_1.2.3.4";
  EXPECT_EQ(get_userpolicy("u1", path), 0);
  EXPECT_EQ(root_.Read(path),
            "web,ftp worktime DROP 3\r\n"
            "chat  DROP 3\r\n"
            "mail weekend ACCEPT 3\r\n");
  struct stat st;
  ASSERT_EQ(::stat(root_.Path(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No rows: the file is emptied and 3 is returned.
  EXPECT_EQ(get_userpolicy("nobody", path), 3);
  EXPECT_EQ(root_.Read(path), "");

  // Rows but no account: no level, so no lines.
  db_->Exec(
      "INSERT INTO user_policy (user, service, time, action) VALUES "
      "('orphan', 'web', 'worktime', 'DROP')");
  EXPECT_EQ(get_userpolicy("orphan", path), 0);
  EXPECT_EQ(root_.Read(path), "");

  // A directory that does not exist is not created.
  EXPECT_EQ(get_userpolicy("u1", "/var/tarvex/nodir/u1_x"), 1);

  db_->Exec("DROP TABLE account");
  EXPECT_EQ(get_userpolicy("u1", path), 2);
  EXPECT_EQ(root_.Read(path), "");
}

}  // namespace
