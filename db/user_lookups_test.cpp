#include "db/user_lookups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/loader_testing.h"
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
  // Piece i is 200 copies of one letter, chosen by i % 26. For the last one 299 % 26 is 13, so
  // pieces[299] must be 200 times 'n'; a piece that was cut, lost or moved would show in the count
  // or in that comparison.
  for (int i = 0; i < 300; ++i) many += std::string(200, 'a' + i % 26) + ",";
  Words pieces = split_time_service(many);
  ASSERT_EQ(pieces.size(), 300u);
  EXPECT_EQ(pieces[299], std::string(200, 'a' + 299 % 26));
}

// A value is taken over when the split gives at least two non-empty pieces. "KEY==value" has two,
// as the run of '=' counts once, whereas "=only" and "a=" have one each and leave the earlier "x"
// in place.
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
    // The returned reference and the pointed-to string are compared separately, because callers
    // may use either one.
    EXPECT_EQ(str_tok(c.text, &value), c.after) << c.text;
    EXPECT_EQ(value, c.after) << c.text;
  }
}

TEST(UserLookupsTextTest, GetLineAndWritefile) {
  GatewayRoot root;
  // get_line resolves its path under TARVEX_ROOT, so the variable has to be set before the first
  // call and stay set until the last.
  ScopedEnv tarvex_root("TARVEX_ROOT", root.path());
  root.Write("/f/two", "first\nsecond\n");
  root.Write("/f/bare", "abc");
  root.Write("/f/empty", "");
  std::string line = "unchanged";
  EXPECT_EQ(get_line("/f/two", &line), 0);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(get_line("/f/bare", &line), 0);
  EXPECT_EQ(line, "ab");  // the last character goes, line feed or not
  // Reset after the successful read, so that the check after the two failing calls can tell an
  // untouched line from one that was overwritten.
  line = "unchanged";
  EXPECT_EQ(get_line("/f/empty", &line), -1);
  EXPECT_EQ(get_line("/f/missing", &line), -1);
  EXPECT_EQ(line, "unchanged");

  // Here the path is expanded by hand: std::fopen knows nothing of TARVEX_ROOT.
  FILE* file = std::fopen(root.Path("/f/out").c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(writefile(file, "xy", 2), 1);
  EXPECT_EQ(writefile(file, "", 0), 0);
  // The stream is buffered, so it has to be closed before the file is read back.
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
  // A flag that is neither on nor off is refused: "ON" would take the user
  // out of policy control.
  db_->Exec("INSERT INTO account (login, ifCtl) VALUES ('cap', 'ON')");
  flag = "kept";
  std::string refused;
  txtest::Stdout([&] {
    refused = txtest::ThrownMessage([&] { get_monitor_flag("cap", &flag); });
  });
  EXPECT_TRUE(txtest::StartsWith(
      refused, "account login cap column ifCtl: \"ON\" is neither"))
      << refused;
  EXPECT_EQ(flag, "kept");
  EXPECT_EQ(get_monitor_flag("x' or '1'='1", &flag), AccountLookup::kNoAccount);

  flag = "kept";
  EXPECT_EQ(get_monitor_flag("nobody", &flag), AccountLookup::kNoAccount);
  EXPECT_EQ(flag, "kept");
  db_->Exec("DROP TABLE account");
  std::string reason;
  std::string out = txtest::Stdout([&] {
    reason = txtest::ThrownMessage([&] { get_monitor_flag("ann", &flag); });
  });
  EXPECT_EQ(out,
            "canot execute query:select * from account where login = 'ann'\n");
  EXPECT_EQ(reason, "account lookup failed: Table '" + db_->name() +
                        ".account' doesn't exist");
  EXPECT_EQ(flag, "kept");
}

TEST_F(UserLookupsDbTest, IpLockMacAndSysDef) {
  db_->Exec(
      "INSERT INTO account (login, ipbindmac) VALUES ('on1', 'on'), ('cap', "
      "'ON'), ('two', 'on'), ('two', NULL);"
      "INSERT INTO L7_segment (lname, ifSysDef) VALUES ('a', '10'), ('b', "
      "'0'), ('c', ''), ('d', '1'), ('d', ''), ('e', NULL)");
  EXPECT_EQ(get_ipLockmac("on1"), 3);
  // "ON" is neither on nor off: refused, naming the account.
  std::string refused;
  txtest::Stdout(
      [&] { refused = txtest::ThrownMessage([] { get_ipLockmac("cap"); }); });
  EXPECT_TRUE(txtest::StartsWith(
      refused, "account login cap column ipbindmac: \"ON\" is neither"))
      << refused;
  EXPECT_EQ(get_ipLockmac("two"), 4);  // the last row's NULL counts as empty
  EXPECT_EQ(get_ipLockmac("none"), 2);

  const struct {
    const char* lname;
    int result;
  } cases[] = {{"a", 1}, {"b", 0}, {"c", 0}, {"d", 1}, {"e", 0}, {"z", 2}};
  for (const auto& c : cases) EXPECT_EQ(getifSysDef(c.lname), c.result);

  // A failed statement is no answer at all: not "system-defined", not
  // "no MAC lock".
  db_->Exec("DROP TABLE L7_segment; DROP TABLE account");
  EXPECT_TRUE(
      txtest::StartsWith(txtest::ThrownMessage([] { getifSysDef("a"); }),
                         "system application lookup failed for \"a\": Table "));
  EXPECT_TRUE(
      txtest::StartsWith(txtest::ThrownMessage([] { get_ipLockmac("on1"); }),
                         "MAC lock lookup failed: Table "));
}

TEST_F(UserLookupsDbTest, GetAuthReadsThePfSettings) {
  // No settings file has been written at this point, which counts as not enabled rather than as an
  // error.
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
      "(1, 'other', 'x', 'y', 'DROP')");
  root_.Write("/var/tarvex/userconf/.keep", "");
  const std::string path = "/var/tarvex/userconf/u1_1.2.3.4";
  EXPECT_EQ(get_userpolicy("u1", path), 0);
  EXPECT_EQ(root_.Read(path),
            "web,ftp worktime DROP 3\r\n"
            "mail weekend ACCEPT 3\r\n");
  struct stat st;
  ASSERT_EQ(::stat(root_.Path(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty time list would give no rule: refused, the file left empty;
  // an unload passes the row over and writes the others.
  db_->Exec("INSERT INTO user_policy VALUES (4, 'u1', 'chat', '', 'DROP')");
  txtest::Stdout([&] {
    EXPECT_TRUE(txtest::StartsWith(
        txtest::ThrownMessage([&] { get_userpolicy("u1", path); }),
        "user_policy id 4 column time: \"\" names no time"));
  });
  EXPECT_EQ(root_.Read(path), "");
  std::vector<std::string> ids;
  std::vector<std::string> refusals;
  txtest::Stdout([&] {
    EXPECT_EQ(get_userpolicy("u1", path, nullptr, &ids, &refusals), 0);
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "5"}));
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(root_.Read(path),
            "web,ftp worktime DROP 3\r\n"
            "mail weekend ACCEPT 3\r\n");
  db_->Exec("DELETE FROM user_policy WHERE id = 4");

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
  std::string error;
  std::string out = txtest::Stdout([&] {
    EXPECT_EQ(get_userpolicy("u1", "/var/tarvex/nodir/u1_x", &error), 1);
  });
  const std::string missing = root_.Path("/var/tarvex/nodir/u1_x");
  EXPECT_EQ(error, "cannot write " + missing + ": No such file or directory");
  EXPECT_EQ(out, "\topen file " + missing + " error!\n");

  // A statement that cannot run throws; the file is left empty.
  EXPECT_EQ(get_userpolicy("u1", path, &error), 0);
  EXPECT_EQ(error, "");
  db_->Exec("DROP TABLE account");
  EXPECT_TRUE(txtest::StartsWith(
      txtest::ThrownMessage([&] { get_userpolicy("u1", path); }),
      "policy lookup failed: Table "));
  EXPECT_EQ(root_.Read(path), "");
}

// Whatever stands at the policy file's place other than a plain file of the
// folder is refused and left as it was: what a link points to is never
// written, emptied or re-moded.
TEST_F(UserLookupsDbTest, UserPolicyFileRefusesLinksAndOtherFiles) {
  db_->Exec(
      "INSERT INTO account (login, level) VALUES ('u1', '3');"
      "INSERT INTO user_policy (user, service, time, action) VALUES "
      "('u1', 'web', 'worktime', 'DROP')");
  const std::string place = "/var/tarvex/userconf/u1_1.2.3.4";
  const std::string target = root_.Path("/etc/secret");
  const struct {
    const char* what;
    const char* setup;  // shell; $1 the policy file's place, $2 the target
    const char* reason;
  } cases[] = {
      {"a symbolic link", "ln -s \"$2\" \"$1\"",
       "Too many levels of symbolic links"},
      {"a dangling symbolic link", "ln -s \"$2.none\" \"$1\"",
       "Too many levels of symbolic links"},
      {"a hard link", "ln \"$2\" \"$1\"", "the file has other links"},
      {"a directory", "mkdir \"$1\"", "Is a directory"},
      {"a named pipe", "mkfifo \"$1\"", "not a regular file"},
  };
  for (const auto& c : cases) {
    // Restored for each case with mode 0644, which differs from the 0600 that the writer sets, so
    // a change of content or of mode on the target would be noticed.
    root_.Write("/etc/secret", "keep me\n", 0644);
    root_.Write("/var/tarvex/userconf/.keep", "");
    const std::string at = root_.Path(place);
    // The second "sh" becomes $0, which makes the place $1 and the target $2. Passing the paths as
    // arguments keeps them out of the script text. The leading rm clears the place, since ln,
    // mkdir and mkfifo fail on an existing name.
    ASSERT_EQ(txtest::RunProcess({"sh", "-c",
                                  std::string("rm -rf \"$1\"; ") + c.setup,
                                  "sh", at, target})
                  .exit_code,
              0)
        << c.what;
    std::string error;
    // The capture keeps the "open file" line out of the test's output; the reason is checked
    // through error instead.
    txtest::Stdout([&] { EXPECT_EQ(get_userpolicy("u1", place, &error), 1); });
    EXPECT_EQ(error, "cannot write " + at + ": " + c.reason) << c.what;
    EXPECT_EQ(root_.Read("/etc/secret"), "keep me\n") << c.what;
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what;
    EXPECT_FALSE(::stat(root_.Path(place + ".none").c_str(), &st) == 0);
    ASSERT_EQ(txtest::RunProcess({"rm", "-rf", at}).exit_code, 0);
  }
}

}  // namespace
