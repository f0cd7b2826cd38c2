// MarkRuleLoader over settings and match files under a test gateway root.
#include "loaders/mark_rule_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/exception.h"
#include "tests/support/loader_testing.h"
#include "tests/support/policy_db_test.h"

namespace {

using Texts = std::vector<std::string>;

using MarkRuleLoaderTest = txtest::PolicyDbTest;

// Item order is part of the contract: mappings in file order, and for each the upload rule through
// RED_DEV before the download rule through GREEN_DEV. The unrelated keys around the two interfaces
// must have no effect.
TEST_F(MarkRuleLoaderTest, TwoMappingsAmongOtherSettings) {
  WriteMarkFiles(
      "CONFIG_TYPE=1\nGREEN_DEV=eth0\nRED_DEV=eth1\nGREEN_ADDRESS=1.2.3.4\n",
      "1=1:10\n2=1:20\n");
  MarkRuleLoader loader;
  EXPECT_EQ(txtest::AllTexts(loader),
            (Texts{" qosup -t mangle -o eth1 -m mark --mark 1 -j CLASSIFY "
                   "--set-class 1:10",
                   " qosdn -t mangle -o eth0 -m mark --mark 1 -j CLASSIFY "
                   "--set-class 1:10",
                   " qosup -t mangle -o eth1 -m mark --mark 2 -j CLASSIFY "
                   "--set-class 1:20",
                   " qosdn -t mangle -o eth0 -m mark --mark 2 -j CLASSIFY "
                   "--set-class 1:20"}));
}

// Shows how a settings line is matched. The last usable line of a key wins, so a then b gives b,
// while "GREEN_DEV=" with nothing after it leaves eth0 in place. A shortened key such as GREEN or
// RED_ still counts, but a longer or lower-case one does not. A value ends at a second '=', and a
// carriage return at the line's end is dropped.
TEST_F(MarkRuleLoaderTest, InterfacesFromSettingsLines) {
  struct Case {
    const char* settings;
    const char* green;
    const char* red;
  } cases[] = {
      {"OTHER=1\n", "", ""},
      {"GREEN_DEV=eth0=x\nRED_DEV=eth1\n", "eth0", "eth1"},
      {"GREEN_DEV=eth0\nGREEN_DEV=\n", "eth0", ""},
      {"GREEN_DEV=a\nGREEN_DEV=b\n", "b", ""},
      {"GREEN=g\nRED_=r\n", "g", "r"},
      {"GREEN_DEVICE=x\nred_dev=y\n", "", ""},
      {"GREEN_DEV=eth0\r\nRED_DEV=eth1\r\n", "eth0", "eth1"},
      // Blanks are part of key and value: a key with blanks is another
      // key; a value keeps them (its check looks at it without them).
      {"GREEN_DEV = eth0\n", "", ""},
      {" GREEN_DEV=eth0\n", "", ""},
      {"GREEN_DEV= eth0 \t\n", " eth0 \t", ""},
      {" =eth9\nGREEN_DEV=eth0\n", "eth0", ""},  // a key of blanks: no key
      {"no separator here\n\n=\n", "", ""},
  };
  for (const Case& c : cases) {
    // The files must be in place before the loader is declared, because its constructor reads both
    // of them.
    WriteMarkFiles(c.settings, "1=1:10\n");
    MarkRuleLoader loader;
    // One mapping gives exactly two items; ASSERT stops here if not, since the lines below index
    // both.
    ASSERT_EQ(loader.items.size(), 2u) << c.settings;
    EXPECT_EQ(loader.items[0].chain, "qosup");
    EXPECT_EQ(loader.items[0].outInterface, c.red) << c.settings;
    EXPECT_EQ(loader.items[1].chain, "qosdn");
    EXPECT_EQ(loader.items[1].outInterface, c.green) << c.settings;
  }
}

// The value's blank stays in the rule text, as the match file's
// convention has it: "GREEN_DEV= eth0" gives "-o  eth0".
TEST_F(MarkRuleLoaderTest, BlanksOfValuesStayInTheRules) {
  // The interface check looks at the name without its outer blanks, so " eth0" passes and then
  // enters the rule unchanged, which gives two blanks after -o. The upload rule uses RED_DEV and
  // stays as usual.
  WriteMarkFiles("GREEN_DEV= eth0\nRED_DEV=eth1\n", "1=1:10\n");
  MarkRuleLoader loader;
  EXPECT_EQ(txtest::AllTexts(loader),
            (Texts{" qosup -t mangle -o eth1 -m mark --mark 1 -j CLASSIFY "
                   "--set-class 1:10",
                   " qosdn -t mangle -o  eth0 -m mark --mark 1 -j CLASSIFY "
                   "--set-class 1:10"}));
}

// Only two of the six match lines are mappings. The blank line, the line without '=', the one with
// an empty key and the final "5" are passed over without an error. "4 = 1:40=x" splits into "4 "
// and " 1:40", whose blanks show up as doubled ones in the rule text. No RED_DEV is set, so the
// upload rules have no -o option.
TEST_F(MarkRuleLoaderTest, MappingsFromMatchLines) {
  WriteMarkFiles("GREEN_DEV=eth0\n",
                 "1=1:10\r\n\r\nnot a mapping\n=5\n4 = 1:40=x\n5");
  MarkRuleLoader loader;
  EXPECT_EQ(txtest::AllTexts(loader),
            (Texts{" qosup -t mangle -m mark --mark 1 -j CLASSIFY --set-class "
                   "1:10",
                   " qosdn -t mangle -o eth0 -m mark --mark 1 -j CLASSIFY "
                   "--set-class 1:10",
                   " qosup -t mangle -m mark --mark 4  -j CLASSIFY "
                   "--set-class  1:40",
                   " qosdn -t mangle -o eth0 -m mark --mark 4  -j CLASSIFY "
                   "--set-class  1:40"}));

  // An empty match file is valid and yields no items, unlike a missing one, which throws.
  WriteMarkFiles("GREEN_DEV=eth0\n", "");
  MarkRuleLoader empty;
  EXPECT_TRUE(empty.items.empty());
}

// A value that cannot stand as one word of its rule fails the load, naming
// the file, the line and the key; nothing is built.
TEST_F(MarkRuleLoaderTest, BadValuesFailTheLoad) {
  // Messages carry these paths as they stand, without the test root in front, so the expected
  // texts do not depend on where the root lies.
  const std::string kSettings = "/var/tarvex/ethernet/settings";
  const std::string kMatch = "/var/tarvex/traffic/match";
  // Strings rather than character pointers, because one match text contains a zero byte: its
  // length of 12 is given explicitly, and a pointer would end the text at byte 6. In the case with
  // 2000 zeros the message shows the first 80 characters of the value, "1:10" plus 76 zeros,
  // followed by "...".
  struct Case {
    std::string settings;
    std::string match;
    std::string message;
  } cases[] = {
      {"GREEN_DEV=eth0 -j ACCEPT\n", "1=1:10\n",
       kSettings + " line 1 key GREEN_DEV: \"eth0 -j ACCEPT\" holds a blank "
                   "inside an interface name; mend the file"},
      {"X=1\nRED_DEV=averyveryverylongname\n", "1=1:10\n",
       kSettings + " line 2 key RED_DEV: \"averyveryverylongname\" is longer "
                   "than 15 characters; mend the file"},
      {"RED_DEV=-j\n", "1=1:10\n",
       kSettings + " line 1 key RED_DEV: \"-j\" starts with '-'; mend the "
                   "file"},
      {"GREEN_DEV=eth0\n", "1=1:10\n3=1:30#1:31\n",
       kMatch + " line 2 CLASS: \"1:30#1:31\" holds '#' inside a class; mend "
                "the file"},
      {"GREEN_DEV=eth0\n", std::string("1=1:10\0junk\n", 12),
       kMatch + " line 1 CLASS: \"1:10\\0junk\" holds a zero byte inside a "
                "class; mend the file"},
      {"GREEN_DEV=eth0\n", "1=1:10" + std::string(2000, '0') + "\n",
       kMatch + " line 1 CLASS: \"1:10" + std::string(76, '0') +
           "...\" is not a class (MAJOR:MINOR, hexadecimal, e.g. 1:10); mend "
           "the file"},
      {"GREEN_DEV=eth0\n", "010=1:10\n",
       kMatch + " line 1 MARK: \"010\" is not a mark (VALUE or VALUE/MASK, "
                "decimal without leading zeros or 0x hexadecimal, 32 bits); "
                "mend the file"},
      {"GREEN_DEV=eth0\n", "1 2=1:10\n",
       kMatch + " line 1 MARK: \"1 2\" holds a blank inside a mark; mend the "
                "file"},
  };
  for (const Case& c : cases) {
    WriteMarkFiles(c.settings, c.match);
    try {
      MarkRuleLoader loader;
      // Reached only when the constructor did not throw; without it a value wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << "no exception for " << c.settings << c.match;
    } catch (const Exception& e) {
      EXPECT_EQ(e.message, c.message);
    }
  }
  // The forms iptables and tc take.
  WriteMarkFiles("GREEN_DEV=br-lan.10\nRED_DEV=ppp+\n",
                 "0x10/0xff=1:a\n4294967295=ffff:ffff\n0=1:1\n");
  // Three accepted mappings give two items each. They cover a mark with a mask, the largest 32-bit
  // mark (4294967295), a zero mark and hexadecimal class numbers, next to interface names with
  // '-', '.' and a trailing '+'.
  MarkRuleLoader loader;
  EXPECT_EQ(loader.items.size(), 6u);
}

// Settings are read before the match file, so with both missing the settings message is the one
// expected.
TEST_F(MarkRuleLoaderTest, MissingFilesThrow) {
  struct Case {
    bool settings;
    bool match;
    const char* message;
  } cases[] = {
      {false, true, "settings file not exist."},
      {false, false, "settings file not exist."},
      {true, false, "match file not exist."},
  };
  for (const Case& c : cases) {
    // Each case gets a root of its own, so a file written for one case cannot satisfy the next.
    txtest::GatewayRoot root;
    db_->WriteSettings(root);
    if (c.settings) root.Write("/var/tarvex/ethernet/settings", "RED_DEV=x\n");
    if (c.match) root.Write("/var/tarvex/traffic/match", "1=1:10\n");
    // Declared after root and therefore destroyed before it, so the variable's guard ends while
    // the root it points to still exists.
    txtest::ScopedEnv env("TARVEX_ROOT", root.path());
    try {
      MarkRuleLoader loader;
      ADD_FAILURE() << "no exception, expected " << c.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.message, c.message);
    }
  }
}

}  // namespace
