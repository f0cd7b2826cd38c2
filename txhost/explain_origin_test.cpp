// A journal line against the rule iptables-save shows for it, and the
// journal that holds a rule.
#include "txhost/explain_origin.h"

#include <gtest/gtest.h>

namespace txexplain {
namespace {

TEST(ExplainOriginTest, AJournalLineAndTheRuleItInstalled) {
  struct {
    // Goes to RuleKey alone. The table of the queued line comes from its own -t, and is filter
    // where it has none, as in the proxyinput case.
    const char* table;
    const char* saved;
    // An inserted rule matches too: the proxyinput line says -I, while iptables-save lists rules
    // with -A.
    const char* line;
    bool same;
  } cases[] = {
      {"filter",
       "-A useraccess -s 192.168.1.10/32 -d 93.184.216.0/24 -p tcp -m tcp "
       "--dport 80 -m time --timestart 08:00:00 --timestop 18:00:00 "
       "--weekdays Mon,Tue,Wed,Thu,Fri --datestop 2038-01-19T03:14:07 "
       "--kerneltz -j DROP",
       "iptables -A  useraccess -t filter -p tcp -s 192.168.1.10 -d "
       "93.184.216.0/24 --dport 80 -m time --timestart 08:00 --timestop 18:00 "
       "--days Mon,Tue,Wed,Thu,Fri -j DROP",
       true},
      // The same rule but port 443.
      {"filter",
       "-A useraccess -s 192.168.1.10/32 -d 93.184.216.0/24 -p tcp -m tcp "
       "--dport 443 -m time --timestart 08:00:00 --timestop 18:00:00 "
       "--weekdays Mon,Tue,Wed,Thu,Fri --datestop 2038-01-19T03:14:07 "
       "--kerneltz -j DROP",
       "iptables -A  useraccess -t filter -p tcp -s 192.168.1.10 -d "
       "93.184.216.0/24 --dport 80 -m time --timestart 08:00 --timestop 18:00 "
       "--days Mon,Tue,Wed,Thu,Fri -j DROP",
       false},
      {"filter",
       "-A useraccess -s 192.168.1.10/32 ! -d 10.0.0.0/8 -p tcp -m tcp "
       "--dport 25 -m time --timestart 18:00:00 --timestop 23:00:00 "
       "--datestop 2038-01-19T03:14:07 --kerneltz -j ACCEPT",
       "iptables -A  useraccess -t filter -p tcp -s 192.168.1.10 -d ! "
       "10.0.0.0/8 --dport 25 -m time --timestart 18:00 --timestop 23:00 "
       "--days Sun,Mon,Tue,Wed,Thu,Fri,Sat -j ACCEPT",
       true},  // iptables-save leaves out a week of all seven days
      {"filter",
       "-A useraccess -s 192.168.1.10/32 ! -d 10.0.0.0/8 -p tcp -m tcp "
       "--dport 25 -j ACCEPT",
       "iptables -A  useraccess -t filter -p tcp -s 192.168.1.10 -d ! "
       "10.0.0.0/8 --dport 25 -j ACCEPT",
       true},
      {"filter",
       "-A proxyinput -p tcp -m iprange --src-range 192.168.1.10-192.168.1.10 "
       "-m tcp --dport 3128 -j DROP",
       "iptables -I proxyinput -m iprange --src-range 192.168.1.10 -p tcp "
       "--dport 3128 -j DROP",
       true},
      {"filter",
       "-A fwdpolicy -d 10.1.1.1/32 -p tcp -m tcp --dport 53 -j LOG "
       "--log-prefix TARVEX --log-level 7 --log-tcp-options --log-ip-options",
       "iptables -A  fwdpolicy -t filter -p tcp -d 10.1.1.1 --dport 53 -j LOG "
       "--log-level debug --log-prefix \"TARVEX\" --log-tcp-options "
       "--log-ip-options",
       true},
      {"filter",
       "-A fwdpolicy -d 198.51.100.0/24 -p tcp -m multiport --dports 443,80 "
       "-j DROP",
       "iptables -A  fwdpolicy -t filter -p tcp -d 198.51.100.0/24 -m "
       "multiport --dports 443,80 -j DROP",
       true},
      // netfilter keeps a port list in its order: another order is
      // another rule.
      {"filter",
       "-A fwdpolicy -d 198.51.100.0/24 -p tcp -m multiport --dports 443,80 "
       "-j DROP",
       "iptables -A  fwdpolicy -t filter -p tcp -d 198.51.100.0/24 -m "
       "multiport --dports 80,443 -j DROP",
       false},
      // A form the canonical reading does not know is no one's.
      {"filter",
       "-A useraccess -s 192.168.1.40/32 -m layer7 --l7proto ftp -j ACCEPT",
       "iptables -A useraccess -s 192.168.1.40 -m layer7 --l7proto ftp -j "
       "ACCEPT",
       false},
      {"mangle",
       "-A qosup -o eth1 -m mark --mark 0x1 -j CLASSIFY --set-class 0001:0010",
       "iptables -A  qosup -t mangle -o eth1 -m mark --mark 1 -j CLASSIFY "
       "--set-class 1:10",
       true},
      // Another table.
      {"filter",
       "-A qosup -o eth1 -m mark --mark 0x1 -j CLASSIFY --set-class 0001:0010",
       "iptables -A  qosup -t mangle -o eth1 -m mark --mark 1 -j CLASSIFY "
       "--set-class 1:10",
       false},
      {"mangle",
       "-A authmangle -s 192.168.1.50/32 -j MARK --set-xmark 0x1/0xffffffff",
       "iptables -A authmangle -t mangle -s 192.168.1.50 -j MARK --set-mark 1",
       true},
      {"filter", "-A useraccess -s 192.168.1.40/32 -j ACCEPT",
       "iptables -A useraccess -s 192.168.1.40 -j ACCEPT", true},
      {"filter", "-A useraccess -s 192.168.1.40/32 -j ACCEPT",
       "iptables -A useraccess -s 192.168.1.41 -j ACCEPT", false},
      {"filter", "-A useraccess -s 192.168.1.40/32 -j ACCEPT",
       "iptables -A fwdpolicy -s 192.168.1.40 -j ACCEPT", false},
  };
  for (const auto& c : cases) {
    // LineKey gives an optional. An empty one is unequal to a string, so the layer7 line yields
    // false even though its saved text looks the same. EXPECT_EQ lets the loop go on after a
    // mismatch, and the two texts show which case it was.
    EXPECT_EQ(LineKey(c.line) == RuleKey(c.table, c.saved), c.same)
        << c.saved << "\n"
        << c.line;
  }
}

// Builds the index from journals held in memory and looks up four rules: one from a login, one
// proxy rule, one static rule and one that is in no journal. The paths need not exist, since
// OriginIndex takes the file name from them and stores the text.
TEST(ExplainOriginTest, TheJournalThatListsTheRule) {
  txstate::Journal alice;
  alice.user = "alice";
  alice.address = "192.168.1.10";
  // The chain makes the difference between the kinds: the useraccess line becomes user, the
  // proxyinput line proxy, both with alice's name.
  alice.lines = {"iptables -A useraccess -t filter -s 192.168.1.10 -j DROP",
                 "iptables -I proxyinput -s 192.168.1.10 -p tcp --dport 3128 "
                 "-j ACCEPT"};
  // alice's proxy line has no origin (as in a journal of format 1); the
  // static line has its ip_filter row.
  alice.origins = {"user_policy id=3 user=alice;time_segment tname=work", ""};
  txstate::Journal statics;
  statics.lines = {
      "iptables -A  fwdpolicy -t filter -p tcp -d 10.1.1.1 "
      "--dport 53 -j DROP"};
  statics.origins = {"ip_filter fid=12"};
  // A copy of alice's line in a later journal: the first listed is the
  // rule's origin.
  txstate::Journal bob;
  // bob has no origins. If his copy replaced alice's, the first case would fail on the user and on
  // rows_known.
  bob.user = "bob";
  bob.address = "192.168.1.20";
  bob.lines = {alice.lines[0]};
  // The order counts: alice stands before bob, as ReadJournals would sort them, and the last part
  // of /j/static selects the static kind.
  const OriginIndex index({{"/j/user_alice_192.168.1.10", alice},
                           {"/j/user_bob_192.168.1.20", bob},
                           {"/j/static", statics}});
  struct {
    // Find uses the table and the rule text. The chain and the number in each entry do not affect
    // the result.
    RuleRef rule;
    const char* kind;
    const char* user;
    bool rows_known;
    // Semicolons separate the rows of an origin. In user_policy id=3 user=alice the first pair
    // gives the key and its value, and the further pair goes into the list at the end.
    std::vector<OriginRow> rows;
  } cases[] = {
      {{"filter", "useraccess", 1, "-A useraccess -s 192.168.1.10/32 -j DROP"},
       "user",
       "alice",
       true,
       {{"user_policy", "id", "3", {{"user", "alice"}}},
        {"time_segment", "tname", "work", {}}}},
      {{"filter", "proxyinput", 4,
        "-A proxyinput -s 192.168.1.10/32 -p tcp -m tcp --dport 3128 -j "
        "ACCEPT"},
       "proxy",
       "alice",
       false,
       {}},
      {{"filter", "fwdpolicy", 2,
        "-A fwdpolicy -d 10.1.1.1/32 -p tcp -m tcp --dport 53 -j DROP"},
       "static",
       "",
       true,
       {{"ip_filter", "fid", "12", {}}}},
      {{"filter", "FORWARD", 4, "-A FORWARD -j DROP"},
       "gateway",
       "",
       false,
       {}},
  };
  for (const auto& c : cases) {
    // The FORWARD rule is in no journal, so Find returns a default Origin for it: kind gateway,
    // with no user and no rows.
    Origin o = index.Find(c.rule);
    EXPECT_EQ(o.kind, c.kind) << c.rule.rule;
    EXPECT_EQ(o.user, c.user) << c.rule.rule;
    // A line without a recorded origin has none made up.
    EXPECT_EQ(o.rows_known, c.rows_known) << c.rule.rule;
    EXPECT_EQ(o.rows, c.rows) << c.rule.rule;
  }
}

}  // namespace
}  // namespace txexplain
