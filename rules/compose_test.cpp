/*
 * Pins the exact texts that ComposeRules gives, blanks and order included. Cases() builds a table
 * of named inputs with their expected lists, and one test compares whole vectors from it, so a
 * missing, extra or moved text fails as a wrong one does. A second test takes a product too large
 * to write out and checks its size and the texts at its two ends.
 */
#include "rules/compose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// One test runs the whole table, so the name is what tells a failing case from the others.
struct ComposeCase {
  const char* name;
  RuleValues values;
  Texts expected;
};

// Gives texts that begin " CHAIN -t filter"; the lists left empty add nothing to them.
RuleValues FilterChain(const char* chain) {
  RuleValues v;
  v.table = {"filter"};
  v.chain = {chain};
  return v;
}

std::vector<ComposeCase> Cases() {
  std::vector<ComposeCase> cases;

  // An empty list counts 1 in the product, so the result is one empty text and not an empty
  // vector.
  cases.push_back({"all_empty", RuleValues{}, {""}});
  {
    RuleValues v;
    v.chain = {"c"};
    cases.push_back({"chain_only", v, {" c"}});
  }
  {
    RuleValues v = FilterChain("fwdpolicy");
    v.protocol = {"tcp", "udp"};
    v.sourceIP = {"192.168.1.10"};
    v.destinationIP = {"10.0.0.1-10.0.0.20"};
    // A comma belongs to the value and does not split it: two protocols times these two values
    // make four texts. The comma in one and the colon in the other both select the multiport form.
    v.destinationPort = {"80,443", "8000:8080"};
    v.target = {"ACCEPT"};
    const std::string head = " fwdpolicy -t filter -p ";
    // The two blanks after "iprange" are part of the plain range form; the comparison fails if one
    // is dropped.
    const std::string mid =
        " -s 192.168.1.10 -m iprange  --dst-range 10.0.0.1-10.0.0.20"
        " -m multiport --dports ";
    cases.push_back({"range_and_multiport",
                     v,
                     {head + "tcp" + mid + "80,443 -j ACCEPT",
                      head + "tcp" + mid + "8000:8080 -j ACCEPT",
                      head + "udp" + mid + "80,443 -j ACCEPT",
                      head + "udp" + mid + "8000:8080 -j ACCEPT"}});
  }
  {
    RuleValues v = FilterChain("useraccess");
    v.protocol = {"tcp"};
    v.sourceIP = {"192.168.1.5"};
    v.destinationIP = {"10.1.1.1"};
    v.destinationNegated = true;
    v.destinationPort = {"25"};
    // With a single value in both time and other, this case fixes where they are written, not how
    // they are enumerated.
    v.time = {"--timestart 08:00 --timestop 18:00 --days Mon,Tue"};
    v.other = {"-m mac --mac-source 00:11:22:33:44:55"};
    v.target = {"DROP"};
    cases.push_back(
        {"negated_time_before_other",
         v,
         {" useraccess -t filter -p tcp -s 192.168.1.5 -d ! 10.1.1.1 --dport "
          "25 -m time --timestart 08:00 --timestop 18:00 --days Mon,Tue -m "
          "mac --mac-source 00:11:22:33:44:55 -j DROP"}});
  }
  {
    RuleValues v;
    v.table = {"mangle"};
    v.chain = {"authmangle"};
    v.sourceIP = {"192.168.1.5"};
    // The value carries its own option, and " -j " is put once before the whole of it.
    v.target = {"MARK --set-mark 0x1"};
    cases.push_back(
        {"mark_target",
         v,
         {" authmangle -t mangle -s 192.168.1.5 -j MARK --set-mark 0x1"}});
  }
  {
    RuleValues v = FilterChain("useraccess");
    v.sourceIP = {"192.168.1.5"};
    v.l7Protocol = {"ssh", "ftp"};
    v.target = {"DROP"};
    cases.push_back(
        {"layer7_without_direction",
         v,
         {" useraccess -t filter -s 192.168.1.5 -m layer7 --l7proto ssh -j "
          "DROP",
          " useraccess -t filter -s 192.168.1.5 -m layer7 --l7proto ftp -j "
          "DROP"}});
    // The case pushed above holds its own copy of v, so adding a direction here does not alter it.
    // "-m layer7" now comes with the direction piece and must not be repeated before "--l7proto".
    v.l7Dir = {"x"};
    cases.push_back({"layer7_with_direction",
                     v,
                     {" useraccess -t filter -s 192.168.1.5 -m layer7 --l7dir "
                      "x --l7proto ssh -j DROP",
                      " useraccess -t filter -s 192.168.1.5 -m layer7 --l7dir "
                      "x --l7proto ftp -j DROP"}});
  }
  {
    RuleValues v;
    v.l7Dir = {"x"};
    // The direction piece loads the layer7 match itself, so it stands without a protocol.
    cases.push_back({"layer7_direction_alone", v, {" -m layer7 --l7dir x"}});
  }
  {
    RuleValues v;
    // Only "53" has neither comma nor colon, so it alone gets the plain "--sport".
    v.sourcePort = {"1000:2000", "53", "1,2"};
    cases.push_back({"source_port_forms",
                     v,
                     {" -m multiport --sports 1000:2000", " --sport 53",
                      " -m multiport --sports 1,2"}});
  }
  {
    RuleValues v;
    v.destinationPort = {"80,8080", "80:90", "80"};
    cases.push_back({"destination_port_forms",
                     v,
                     {" -m multiport --dports 80,8080",
                      " -m multiport --dports 80:90", " --dport 80"}});
  }
  {
    RuleValues v;
    v.destinationIP = {"10.0.0.1", "10.0.0.1-10.0.0.9"};
    cases.push_back(
        {"destination_address_forms",
         v,
         {" -d 10.0.0.1", " -m iprange  --dst-range 10.0.0.1-10.0.0.9"}});
    // Negation comes from the item, with the texts it always had.
    v.destinationNegated = true;
    // One flag negates both values, but the forms differ: the "!" follows "-d", yet stands before
    // "--dst-range", which then has two blanks after it.
    cases.push_back(
        {"negated_destination_forms",
         v,
         {" -d ! 10.0.0.1", " -m iprange ! --dst-range  10.0.0.1-10.0.0.9"}});
  }
  {
    // A blank in a value is no negation: not of a destination, not of a
    // source (the loaders never let one through; composition adds no
    // meaning of its own to it).
    RuleValues v;
    // The '-' sends the first value to the iprange form. The second keeps its leading blank, which
    // joins the one in " -s " and gives two blanks in the text.
    v.sourceIP = {"10.0.0.1-10.0.0.9", " 10.0.0.1"};
    v.destinationIP = {" 10.0.0.2"};
    cases.push_back({"blanks_never_negate",
                     v,
                     {" -m iprange --src-range 10.0.0.1-10.0.0.9 -d  10.0.0.2",
                      " -s  10.0.0.1 -d  10.0.0.2"}});
  }
  {
    RuleValues v;
    v.inInterface = {"eth0"};
    v.outInterface = {"eth1"};
    v.sourcePort = {"53"};
    cases.push_back(
        {"interfaces_before_ports", v, {" -i eth0 -o eth1 --sport 53"}});
  }
  {
    RuleValues v;
    // Protocol is the outer level, so tcp goes through both ports before udp begins.
    v.protocol = {"tcp", "udp"};
    v.destinationPort = {"80", "443"};
    cases.push_back({"protocol_outside_port",
                     v,
                     {" -p tcp --dport 80", " -p tcp --dport 443",
                      " -p udp --dport 80", " -p udp --dport 443"}});
  }
  {
    // other is enumerated outside time although it is written after it.
    RuleValues v;
    v.other = {"a", "b"};
    v.time = {"t1", "t2"};
    // Time turns faster: "a" is paired with t1 and t2 before "b" appears, though "a" is written
    // last in the text.
    cases.push_back(
        {"other_enumerated_outside_time",
         v,
         {" -m time t1 a", " -m time t2 a", " -m time t1 b", " -m time t2 b"}});
  }
  {
    // Chain slowest, then table, ..., target fastest; levels between the
    // multi-valued ones (sourceIP here) count 1.
    RuleValues v;
    v.chain = {"c1", "c2"};
    v.table = {"t1", "t2"};
    v.sourceIP = {"s"};
    v.l7Protocol = {"p"};
    v.target = {"A", "B"};
    // The loops nest as the levels do, slowest outside, and yield 2 * 2 * 2 = 8 texts; swapping
    // two loops would change the expected order.
    Texts expected;
    for (const char* c : {"c1", "c2"}) {
      for (const char* t : {"t1", "t2"}) {
        for (const char* j : {"A", "B"}) {
          expected.push_back(std::string(" ") + c + " -t " + t +
                             " -s s -m layer7 --l7proto p -j " + j);
        }
      }
    }
    cases.push_back({"enumeration_order", v, expected});
  }
  return cases;
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing cases.
TEST(ComposeRulesTest, Cases) {
  for (const ComposeCase& c : Cases()) {
    EXPECT_EQ(ComposeRules(c.values), c.expected) << c.name;
  }
}

TEST(ComposeRulesTest, CountIsProductOfAllLevels) {
  RuleValues v;
  v.protocol = {"a", "b"};
  v.sourceIP = {"a", "b", "c"};
  v.destinationPort = {"1", "2"};
  v.other = {"o1", "o2"};
  v.l7Dir = {"d"};
  v.l7Protocol = {"p1", "p2"};
  v.time = {"t1", "t2", "t3"};
  v.target = {"x", "y"};
  Texts texts = ComposeRules(v);
  // ASSERT stops the test here on a wrong count, because front(), texts[1] and back() below need
  // at least two texts. The product is 288; l7Dir has one value and is left out of it.
  ASSERT_EQ(texts.size(), 2u * 3 * 2 * 2 * 2 * 3 * 2);
  EXPECT_EQ(texts.front(),
            " -p a -s a --dport 1 -m layer7 --l7dir d --l7proto p1 -m time t1 "
            "o1 -j x");
  // Differs from the first text in the target alone, which shows that the target varies fastest.
  EXPECT_EQ(texts[1],
            " -p a -s a --dport 1 -m layer7 --l7dir d --l7proto p1 -m time t1 "
            "o1 -j y");
  // The last text takes the last value of every list that is set.
  EXPECT_EQ(texts.back(),
            " -p b -s c --dport 2 -m layer7 --l7dir d --l7proto p2 -m time t3 "
            "o2 -j y");
}

}  // namespace
