/*
 * Checks how ConfigVAR turns a settings file into values looked up by key. The tests prepare a
 * gateway root, point TARVEX_ROOT at it and only then construct ConfigVAR, with a path written as
 * if that root were "/". Lookups go through the index operator and are compared as strings, so a
 * file or key that is not there shows up as an empty value.
 */
#include "host/configvar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/harness.h"

namespace {

TEST(ConfigVARTest, Table) {
  // Quotes are removed only when the same character stands at both ends: DQ loses its pair, while
  // MIXED and the lone quote of ONEQUOTE keep theirs.
  const std::string text =
      "# a comment\n"
      "   # an indented comment = ignored\n"
      "\n"
      "   \t\n"
      "ENABLE=on\n"
      "  SPACED  =  value with blanks  \n"
      "DQ=\"quoted value\"\n"
      "SQ='single'\n"
      "MIXED=\"half'\n"
      "INNER=a\"b\"c\n"
      "ONEQUOTE=\"\n"
      "EMPTY=\n"
      "URL=http://host/?a=b=c\n"
      "REPEATED=first\n"
      "REPEATED=last\n"
      "NOSEPARATOR\n"
      "=novalue\n"
      "CRLF=dos\r\n"
      "#COMMENTED=on\n"
      "LAST=no newline at end";
  // An expected "" does not tell an absent key from an empty value: EMPTY and MISSING look alike
  // here.
  struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"ENABLE", "on"},
      {"SPACED", "value with blanks"},
      {"DQ", "quoted value"},
      {"SQ", "single"},
      {"MIXED", "\"half'"},
      {"INNER", "a\"b\"c"},
      {"ONEQUOTE", "\""},
      {"EMPTY", ""},
      {"URL", "http://host/?a=b=c"},  // split at the first separator
      {"REPEATED", "last"},
      {"NOSEPARATOR", ""},
      {"", ""},
      {"CRLF", "dos"},
      {"COMMENTED", ""},
      {"#COMMENTED", ""},
      {"LAST", "no newline at end"},
      {"MISSING", ""},
      {"enable", ""},  // keys are case-sensitive
  };
  txtest::GatewayRoot root;
  root.Write("/var/tarvex/pf/settings", text);
  txtest::ScopedEnv env("TARVEX_ROOT", root.path());
  ConfigVAR config("/var/tarvex/pf/settings", "=");
  for (const auto& c : cases) {
    EXPECT_EQ(config[c.key], c.value) << "key " << c.key;
  }
}

TEST(ConfigVARTest, OtherSeparator) {
  txtest::GatewayRoot root;
  // With ':' as the separator an '=' is an ordinary part of the key: "B=2: 3" gives key "B=2" and
  // value "3".
  root.Write("/var/tarvex/x/settings", "A: 1\nB=2: 3\n");
  txtest::ScopedEnv env("TARVEX_ROOT", root.path());
  ConfigVAR config("/var/tarvex/x/settings", ":");
  EXPECT_EQ(config["A"], "1");
  EXPECT_EQ(config["B=2"], "3");
}

TEST(ConfigVARTest, UnreadableFilesGiveEmptyValues) {
  txtest::GatewayRoot root;
  // mkdir creates no parents, so /var has to come before /var/dir.
  ASSERT_EQ(mkdir(root.Path("/var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.Path("/var/dir").c_str(), 0755), 0);
  txtest::ScopedEnv env("TARVEX_ROOT", root.path());

  testing::internal::CaptureStderr();
  ConfigVAR missing("/var/tarvex/none/settings", "=");
  EXPECT_EQ(missing["ENABLE"], "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "missing is normal";

  // A directory is there but cannot be read as a file, so unlike the missing file it must be
  // reported, with its full path under the root.
  testing::internal::CaptureStderr();
  ConfigVAR directory("/var/dir", "=");
  EXPECT_EQ(directory["ENABLE"], "");
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(root.Path("/var/dir")), std::string::npos) << said;
}

}  // namespace
