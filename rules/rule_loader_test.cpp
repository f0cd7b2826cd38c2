// The loader walk, the getters and Load/Unload over real connections; what
// is queued is observed through the executor's record mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/exception.h"
#include "rules/general_rule_loader.h"
#include "tests/support/loader_testing.h"
#include "tests/support/policy_db_test.h"

namespace {

using Item = GeneralRuleLoader::Item;
using Texts = std::vector<std::string>;

// The fields of an item by name, in stored order.
struct Fields {
  // The defaults let a test name only the fields it needs. Designated initialisers must follow the
  // order of declaration, so moving a member can break the items below.
  std::string table = "";
  std::string chain = "";
  std::string sourceIP = "";
  std::string sourcePort = "";
  std::string destinationIP = "";
  std::string destinationPort = "";
  std::string protocol = "";
  std::string l7Protocol = "";
  std::string l7Dir = "";
  std::string target = "";
  std::string time = "";
  std::string other = "";
  std::string inInterface = "";
  std::string outInterface = "";
};

// The Item constructor takes l7Dir before l7Protocol, the reverse of their order in Fields. All
// arguments are strings, so a swap here would compile without complaint.
Item MakeItem(const Fields& f) {
  return Item(f.table, f.chain, f.sourceIP, f.sourcePort, f.destinationIP,
              f.destinationPort, f.protocol, f.l7Dir, f.l7Protocol, f.target,
              f.time, f.other, f.inInterface, f.outInterface);
}

class ItemsLoader : public GeneralRuleLoader {
 public:
  // The base constructor opens the connection and runs first; the items are put in place
  // afterwards.
  explicit ItemsLoader(std::vector<Item> list) { items = std::move(list); }
};

// Throws after the base part has opened its connection.
class ThrowingLoader : public GeneralRuleLoader {
 public:
  // The base part is complete when this throws, so its destructor runs during unwinding although
  // the destructor of ThrowingLoader does not.
  ThrowingLoader() { throw Exception("subclass failed"); }
};

// Two protocols and two '#'-separated port groups give 2 x 2 = 4 texts. The address range and the
// port lists also bring in the iprange and multiport matches.
const Fields kRangeMultiportItem = {.table = "filter",
                                    .chain = "fwdpolicy",
                                    .sourceIP = "192.168.1.10",
                                    .destinationIP = "10.0.0.1-10.0.0.20",
                                    .destinationPort = "80,443#8000:8080",
                                    .protocol = "tcp#udp",
                                    .target = "ACCEPT"};

// Ports vary fastest: both port groups are written for tcp before udp starts. The blanks, two of
// them after iprange, are part of the expected text.
const Texts kRangeMultiportTexts = {
    " fwdpolicy -t filter -p tcp -s 192.168.1.10 -m iprange  --dst-range "
    "10.0.0.1-10.0.0.20 -m multiport --dports 80,443 -j ACCEPT",
    " fwdpolicy -t filter -p tcp -s 192.168.1.10 -m iprange  --dst-range "
    "10.0.0.1-10.0.0.20 -m multiport --dports 8000:8080 -j ACCEPT",
    " fwdpolicy -t filter -p udp -s 192.168.1.10 -m iprange  --dst-range "
    "10.0.0.1-10.0.0.20 -m multiport --dports 80,443 -j ACCEPT",
    " fwdpolicy -t filter -p udp -s 192.168.1.10 -m iprange  --dst-range "
    "10.0.0.1-10.0.0.20 -m multiport --dports 8000:8080 -j ACCEPT",
};

Texts Prefixed(const std::string& prefix, const Texts& texts) {
  Texts lines;
  for (const std::string& t : texts) lines.push_back(prefix + t);
  return lines;
}

using RuleLoaderTest = txtest::PolicyDbTest;

// `current` is -1 until a walk finds an item. A GoNext that fails leaves the index where it was,
// so after a full walk it stays on the last item and does not run past the end.
TEST_F(RuleLoaderTest, WalkOverEmptyAndSingleItemLists) {
  ItemsLoader empty({});
  EXPECT_EQ(empty.current, -1);
  EXPECT_FALSE(empty.GoFirst());
  EXPECT_EQ(empty.current, -1);
  EXPECT_FALSE(empty.GoNext());
  EXPECT_EQ(empty.current, -1);

  ItemsLoader one({MakeItem({.chain = "c"})});
  EXPECT_TRUE(one.GoFirst());
  EXPECT_FALSE(one.GoNext());
  EXPECT_EQ(one.current, 0);

  ItemsLoader two({MakeItem({.chain = "a"}), MakeItem({.chain = "b"})});
  EXPECT_TRUE(two.GoFirst());
  EXPECT_TRUE(two.GoNext());
  EXPECT_EQ(two.GetChain(), Texts{"b"});
  EXPECT_FALSE(two.GoNext());
  EXPECT_EQ(two.current, 1);
  EXPECT_TRUE(two.GoFirst());  // a new walk starts from the first again
  EXPECT_EQ(two.GetChain(), Texts{"a"});
}

TEST_F(RuleLoaderTest, GettersSplitAllButTableAndChain) {
  // Constructor order: ..., protocol, l7Dir (8th), l7Protocol (9th), ...
  ItemsLoader loader({Item("x#y", "c#d", "s1#s2", "sp", "d1##d2", "dp", "p",
                           "dir", "proto", "j1#j2", "t", "   ", "in", "")});
  ASSERT_TRUE(loader.GoFirst());
  // Table and chain come back as one value with the '#' inside, while "d1##d2" further down splits
  // in two with no empty part between.
  EXPECT_EQ(loader.GetTable(), Texts{"x#y"});
  EXPECT_EQ(loader.GetChain(), Texts{"c#d"});
  EXPECT_EQ(loader.GetSourceIP(), (Texts{"s1", "s2"}));
  EXPECT_EQ(loader.GetSourcePort(), Texts{"sp"});
  EXPECT_EQ(loader.GetDestinationIP(), (Texts{"d1", "d2"}));
  EXPECT_EQ(loader.GetDestinationPort(), Texts{"dp"});
  EXPECT_EQ(loader.GetProtocol(), Texts{"p"});
  EXPECT_EQ(loader.GetL7Dir(), Texts{"dir"});
  EXPECT_EQ(loader.GetL7Protocol(), Texts{"proto"});
  EXPECT_EQ(loader.GetTarget(), (Texts{"j1", "j2"}));
  EXPECT_EQ(loader.GetTime(), Texts{"t"});
  EXPECT_EQ(loader.GetOther(), Texts{"   "});
  EXPECT_EQ(loader.GetInInterface(), Texts{"in"});
  EXPECT_EQ(loader.GetOutInterface(), Texts{});
  EXPECT_EQ(loader.items[0].l7Dir, "dir");
  EXPECT_EQ(loader.items[0].l7Protocol, "proto");

  // Empty table and chain fields give an empty list, not a list holding one empty string, which is
  // how an option is marked absent.
  ItemsLoader empty({MakeItem({})});
  ASSERT_TRUE(empty.GoFirst());
  EXPECT_EQ(empty.GetTable(), Texts{});
  EXPECT_EQ(empty.GetChain(), Texts{});
}

TEST_F(RuleLoaderTest, LoadAndUnloadQueueEveryTextThenOneCommit) {
  // The second item has a single value in each field it sets, so it adds one text to the four of
  // the first.
  ItemsLoader loader({MakeItem(kRangeMultiportItem),
                      MakeItem({.table = "mangle",
                                .chain = "authmangle",
                                .sourceIP = "192.168.1.5",
                                .target = "MARK --set-mark 0x1"})});
  Texts texts = kRangeMultiportTexts;
  texts.push_back(
      " authmangle -t mangle -s 192.168.1.5 -j MARK --set-mark 0x1");
  EXPECT_EQ(txtest::AllTexts(loader), texts);

  Texts load_lines = Prefixed("iptables -A ", texts);
  Texts unload_lines = Prefixed("iptables -D ", texts);
  std::string out;
  // Recorded catches what is queued and Stdout what is logged, so one call of Load is checked on
  // both sides.
  Texts recorded =
      txtest::Recorded([&] { out = txtest::Stdout([&] { loader.Load(); }); });
  Texts expected = load_lines;
  // A single "commit" at the very end shows that the items are not committed one by one.
  expected.push_back("commit");
  EXPECT_EQ(recorded, expected);
  std::string logged;
  for (const std::string& line : load_lines) logged += line + "\n";
  EXPECT_EQ(out, logged);
  EXPECT_EQ(loader.current, 1);  // the walk ends on the last item

  // Runs on the same loader, whose walk has already ended on the last item, so it also shows that
  // Apply starts again from the first.
  recorded =
      txtest::Recorded([&] { out = txtest::Stdout([&] { loader.Unload(); }); });
  expected = unload_lines;
  expected.push_back("commit");
  EXPECT_EQ(recorded, expected);
  logged.clear();
  for (const std::string& line : unload_lines) logged += line;
  EXPECT_EQ(out, logged);  // unload logs without line ends
}

TEST_F(RuleLoaderTest, EdgeItemsAndEmptyLoader) {
  ItemsLoader empty({});
  // No items means no lines, yet the commit is still made.
  EXPECT_EQ(txtest::Recorded([&] { empty.Load(); }), Texts{"commit"});
  EXPECT_EQ(txtest::Recorded([&] { empty.Unload(); }), Texts{"commit"});

  // An item with no values at all still yields one empty text, which leaves the bare prefix. In
  // the second line the prefix ends with a blank and the text starts with one, hence two before c.
  ItemsLoader edges({MakeItem({}), MakeItem({.chain = "c"})});
  EXPECT_EQ(txtest::Recorded([&] { edges.Load(); }),
            (Texts{"iptables -A ", "iptables -A  c", "commit"}));
}

// A line used as a printf format would read missing arguments at %s and %d; here both must come
// out literally.
TEST_F(RuleLoaderTest, LoggedLineKeepsPercentSigns) {
  ItemsLoader loader({MakeItem({.chain = "c", .other = "-m comment %s%d"})});
  std::string out =
      txtest::Stdout([&] { txtest::Recorded([&] { loader.Load(); }); });
  EXPECT_EQ(out, "iptables -A  c -m comment %s%d\n");
}

TEST_F(RuleLoaderTest, NoConnectionThrows) {
  // The settings have to be replaced before the loader is built, because its constructor opens the
  // connection. The socket path lies under the test's own root, where nothing listens.
  root_.Write("/var/tarvex/mysql/settings",
              "SOCKET=" + root_.path() + "/no/such.sock\nDBNAME=x\n");
  try {
    ItemsLoader loader({});
    FAIL() << "constructed without a connection";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "canot open mysql connection");
  }
}

// Sessions of the test's database other than the counting query's own,
// after waiting up to two seconds for closed ones to leave the server.
int OpenSessions(txtest::TestDatabase& db, int expected) {
  // Returns the last count seen even when it never reached `expected`, so a failing check shows
  // the real number; -1 means that the count could not be read.
  int open = -1;
  // 40 tries with 50 ms between them make up the two seconds. Polling is needed because the server
  // may list a closed session for a moment longer.
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto rows = db.Query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
        db.name() + "'");
    if (rows.empty() || !rows[0][0]) return -1;
    // The counting query runs in a session of the same database and is counted too, so one is
    // taken off.
    open = std::stoi(*rows[0][0]) - 1;
    if (open == expected) break;
    usleep(50 * 1000);
  }
  return open;
}

// Covers both ways a loader can end. The first block checks for one open session while the loader
// lives, so that the later zero proves a close and not a connection that was never made.
TEST_F(RuleLoaderTest, ConnectionClosedOnDestructionAndOnSubclassThrow) {
  {
    // The inner scope destroys the loader before the sessions are counted again.
    ItemsLoader loader({});
    EXPECT_EQ(OpenSessions(*db_, 1), 1);
  }
  EXPECT_EQ(OpenSessions(*db_, 0), 0);

  try {
    // The loader's only session was opened by the base part, so the zero below shows that the base
    // closed it.
    ThrowingLoader loader;
    FAIL() << "constructed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "subclass failed");
  }
  EXPECT_EQ(OpenSessions(*db_, 0), 0);
}

}  // namespace
