/*
 * Checks the rule canonicalizer and the rule counter with GoogleTest. A table of command lines and
 * saved lines is run through Canonical with a fixed port lookup, so those results don't depend on
 * the host's services database. Each known result is then fed back in to show that a second pass
 * changes nothing. The system's own port lookup has a separate test, which skips itself where the
 * database can't answer, and the counter is exercised by adding and taking the same text. The
 * tests share no mutable state and can run in any order.
 */
#include "lines/canonical.h"

#include <gtest/gtest.h>

namespace txlines {
namespace {

// http-alt is a tcp service only, as in the usual services database.
std::optional<int> Ports(const std::string& name, const std::string& protocol) {
  // An empty protocol asks for any protocol, so it matches too, while "udp" falls through to
  // std::nullopt. The two udp rows below rest on this difference: the multiport one is expected to
  // be unknown, and the plain --dport one to give 8080.
  if (name == "http-alt" && (protocol == "tcp" || protocol.empty())) {
    return 8080;
  }
  // Answers whatever the protocol is; with the name above it turns the list
  // 8000:8090,http-alt,smtp into 8000:8090,8080,25.
  if (name == "smtp") return 25;
  return std::nullopt;
}

TEST(CanonicalTest, WrittenAndSavedLinesInTheFormIptablesSavePrints) {
  struct Case {
    // Also serves as the trace message, so a failure shows the input itself.
    const char* line;
    // Read only when text is set, so its value has no effect in a row whose form is unknown. A row
    // with a text needs a real string here, as it is compared with a std::string.
    const char* table;
    const char* text;  // nullptr: a form that is not known
  } cases[] = {
      {"iptables -A  useraccess -s 192.168.1.10 -j ACCEPT", "filter",
       "-A useraccess -s 192.168.1.10/32 -j ACCEPT"},
      {"iptables -D useraccess -m iprange --src-range 192.168.1.100-"
       "192.168.1.120 -j ACCEPT",
       "filter",
       "-A useraccess -m iprange --src-range 192.168.1.100-192.168.1.120 "
       "-j ACCEPT"},
      // The user loader's worked example, with its executor rewrites.
      {"iptables -A  useraccess -t filter -p tcp -s 192.168.1.10 -d "
       "10.1.0.0/16 --dport 80 -m time --timestart 08:00 --timestop 18:00 "
       "--days Mon,Tue,Wed,Thu,Fri -m mac --mac-source 00:11:22:33:44:5A -j "
       "DROP",
       "filter",
       "-A useraccess -s 192.168.1.10/32 -d 10.1.0.0/16 -p tcp -m tcp "
       "--dport 80 -m time --timestart 08:00:00 --timestop 18:00:00 "
       "--weekdays Mon,Tue,Wed,Thu,Fri --datestop 2038-01-19T03:14:07 "
       "--kerneltz -m mac --mac-source 00:11:22:33:44:5a -j DROP"},
      // Every day of the week is no day option at all; the days are
      // printed Monday first.
      {"iptables -A x -m time --timestart 18:00 --timestop 23:00 --days "
       "Sun,Mon,Tue,Wed,Thu,Fri,Sat -j DROP",
       "filter",
       "-A x -m time --timestart 18:00:00 --timestop 23:00:00 --datestop "
       "2038-01-19T03:14:07 --kerneltz -j DROP"},
      {"iptables -A x -m time --days Sun,Mon --utc -j DROP", "filter",
       "-A x -m time --weekdays Mon,Sun --datestop 2038-01-19T03:14:07 -j "
       "DROP"},
      // A saved line has no executor: without --kerneltz it is UTC.
      {"-A x -m time --timestart 08:00:00 --timestop 18:00:00 --datestop "
       "2038-01-19T03:14:07 -j DROP",
       "filter",
       "-A x -m time --timestart 08:00:00 --timestop 18:00:00 --datestop "
       "2038-01-19T03:14:07 -j DROP"},
      {"iptables -A  fwdpolicy -t filter -p tcp -s 192.168.1.10 -m iprange  "
       "--dst-range 10.0.0.1-10.0.0.20 -m multiport --dports 80,443 -j ACCEPT",
       "filter",
       "-A fwdpolicy -s 192.168.1.10/32 -p tcp -m iprange --dst-range "
       "10.0.0.1-10.0.0.20 -m multiport --dports 80,443 -j ACCEPT"},
      {"iptables -A f -p tcp -m multiport --dports 8000:8090,http-alt,smtp -j "
       "DROP",
       "filter", "-A f -p tcp -m multiport --dports 8000:8090,8080,25 -j DROP"},
      // multiport reads names for its protocol; udp's port match for any.
      {"iptables -A f -p udp -m multiport --dports http-alt -j DROP", "filter",
       nullptr},
      {"iptables -A f -p udp --dport http-alt -j DROP", "filter",
       "-A f -p udp -m udp --dport 8080 -j DROP"},
      {"iptables -A f -p tcp --sport 1000:2000 --dport 80:80 -j DROP", "filter",
       "-A f -p tcp -m tcp --sport 1000:2000 --dport 80 -j DROP"},
      {"iptables -A  fwdpolicy -t filter -p tcp -s 192.168.10.0/24 -d "
       "10.1.1.1 --dport 80 -j LOG --log-level debug --log-prefix \"TARVEX\" "
       "--log-tcp-options --log-ip-options",
       "filter",
       "-A fwdpolicy -s 192.168.10.0/24 -d 10.1.1.1/32 -p tcp -m tcp --dport "
       "80 -j LOG --log-prefix TARVEX --log-level 7 --log-tcp-options "
       "--log-ip-options"},
      {"iptables -A f -j LOG --log-level 4 --log-prefix 'a \"b'", "filter",
       "-A f -j LOG --log-prefix \"a \\\"b\""},
      {"iptables -A f -p tcp -s 192.168.1.5 -d ! 10.1.1.1 --dport 25 -j DROP",
       "filter",
       "-A f -s 192.168.1.5/32 ! -d 10.1.1.1/32 -p tcp -m tcp --dport 25 -j "
       "DROP"},
      {"iptables -A authmangle -t mangle -s 192.168.1.5 -j MARK --set-mark  "
       "0x1",
       "mangle",
       "-A authmangle -s 192.168.1.5/32 -j MARK --set-xmark "
       "0x1/0xffffffff"},
      {"iptables -t mangle -A q -j MARK --set-mark 5/0xff", "mangle",
       "-A q -j MARK --set-xmark 0x5/0xff"},
      {"iptables --table mangle -A  qosup -t mangle -o eth1 -m mark --mark 1 "
       "-j CLASSIFY --set-class 1:10",
       nullptr, nullptr},  // two table options
      {"iptables -A  qosup -t mangle -o eth1 -m mark --mark 1 -j CLASSIFY "
       "--set-class 1:10",
       "mangle",
       "-A qosup -o eth1 -m mark --mark 0x1 -j CLASSIFY --set-class "
       "0001:0010"},
      {"-A qosdn -o eth0 -m mark --mark 0x10/0xff -j MARK --set-xmark "
       "0x5/0xff",
       "filter",
       "-A qosdn -o eth0 -m mark --mark 0x10/0xff -j MARK --set-xmark "
       "0x5/0xff"},
      // The proxy rules: an insert's number is not part of the rule, and
      // the protocol's match stands where its first option does.
      {"iptables -I proxyinput 1 -m iprange --src-range 192.168.1.20 -p tcp "
       "--dport 8110 -j DROP",
       "filter",
       "-A proxyinput -p tcp -m iprange --src-range 192.168.1.20-192.168.1.20 "
       "-m tcp --dport 8110 -j DROP"},
      {"iptables -I proxyinput -s 192.168.1.20 -m mac --mac-source "
       "00:16:3E:00:00:0A -p tcp --dport 8110 -j ACCEPT",
       "filter",
       "-A proxyinput -s 192.168.1.20/32 -p tcp -m mac --mac-source "
       "00:16:3e:00:00:0a -m tcp --dport 8110 -j ACCEPT"},
      {"iptables -A x -s 10.1.2.3/16 -j REJECT", "filter",
       "-A x -s 10.1.0.0/16 -j REJECT --reject-with icmp-port-unreachable"},
      {"iptables -A x -j userchain", "filter", "-A x -j userchain"},
      // Forms not known: never a guess.
      {"iptables -A proxyinput -m iprange -m mac --mac-source "
       "00:16:3e:00:00:0a -p tcp --dport 3128 -j DROP",
       "filter", nullptr},  // iprange without a range
      {"iptables -A x -m mac --mac-source 0:16:3e:0:0:28 -j DROP", "filter",
       nullptr},
      {"iptables -A x -s host.example -j ACCEPT", "filter", nullptr},
      {"iptables -A x -s 010.0.0.1 -j ACCEPT", "filter", nullptr},
      {"iptables -A x -s 0.0.0.0/0 -j ACCEPT", "filter", nullptr},
      {"iptables -A x -m comment --comment c -j ACCEPT", "filter", nullptr},
      {"iptables -A x -p tcp -m multiport --dport 80 -j ACCEPT", "filter",
       nullptr},
      {"iptables -A x --dport 80 -j ACCEPT", "filter", nullptr},
      {"iptables -A x -j TCPMSS --set-mss 1400", "filter", nullptr},
      {"iptables -A x -j NOSUCHCHAIN", "filter", nullptr},
      {"iptables -A x -j ACCEPT --bogus", "filter", nullptr},
      {"iptables -D x 3", "filter", nullptr},
      {"iptables -F x", "filter", nullptr},
      {"iptables -A x -m time --days Mon -m mac --mac-source "
       "00:11:22:33:44:55 --weekdays Tue -j DROP",
       "filter", nullptr},
      {"-A x -m time --days Mon -j DROP", "filter", nullptr},
      {"-D x -j DROP", "filter", nullptr},
      {"echo -A x", "filter", nullptr},
      {"iptables -A x -s 'unterminated -j ACCEPT", "filter", nullptr},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source lines, so without this trace a failure would not tell which
    // input caused it.
    SCOPED_TRACE(c.line);
    std::optional<CanonicalRule> rule = Canonical(c.line, Ports);
    if (c.text == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is, when rule
      // holds a value, so the dereference never touches an empty optional.
      EXPECT_FALSE(rule.has_value()) << rule->text;
      continue;
    }
    // ASSERT, not EXPECT, because the next lines dereference rule. It leaves the whole test, so
    // the rows after a failing one are not run.
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->table, c.table);
    EXPECT_EQ(rule->text, c.text);
    // The canonical form of a canonical form is itself.
    std::optional<CanonicalRule> again = Canonical(rule->text, Ports);
    ASSERT_TRUE(again.has_value());
    // Only the text is compared. It carries no table option, so the second pass reads a mangle
    // rule as one of "filter", and comparing tables would fail for those rows.
    EXPECT_EQ(again->text, rule->text);
  }
}

TEST(CanonicalTest, ServicesDatabaseGivesPortNames) {
  // The system's own database: the names iptables resolves the same way.
  std::optional<int> http = ServicesPortLookup("http", "tcp");
  // Skipping returns from the test at once, which guards the dereference below and also leaves out
  // the unknown-name check.
  if (!http) GTEST_SKIP() << "no services database here";
  EXPECT_EQ(*http, 80);
  // The empty protocol searches under any protocol, so the name must be missing altogether, not
  // just for tcp.
  EXPECT_EQ(ServicesPortLookup("no-such-service-name", ""), std::nullopt);
}

// Two equal texts must count as two instances, unlike in a set: two takes succeed and the third
// fails.
TEST(RuleMultisetTest, CountsEachInstance) {
  RuleMultiset rules;
  rules.Add("-A x -j ACCEPT");
  rules.Add("-A x -j ACCEPT");
  EXPECT_EQ(rules.Count("-A x -j ACCEPT"), 2u);
  EXPECT_TRUE(rules.Take("-A x -j ACCEPT"));
  EXPECT_TRUE(rules.Take("-A x -j ACCEPT"));
  EXPECT_FALSE(rules.Take("-A x -j ACCEPT"));
  // A text that was never added fails just like one that has been used up.
  EXPECT_FALSE(rules.Take("-A y -j ACCEPT"));
  // The count is unsigned, so a failed take that still subtracted one would show here as a huge
  // number instead of 0.
  EXPECT_EQ(rules.Count("-A x -j ACCEPT"), 0u);
}

}  // namespace
}  // namespace txlines
