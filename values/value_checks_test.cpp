/*
 * Pins down which stored configuration values are accepted, how accepted ones are cleaned up, and
 * the exact wording of each refusal. The lowest layer checks single values and reports a problem
 * as text or as a ValueProblem. Above it, the Checked... functions take whole rows, trim and split
 * their columns, and throw Exception on a bad one. FailureOf turns that throw into a string, so
 * that messages can be compared like any other result. Most tests loop over a local table and
 * share no state, so they can run in any order.
 */
#include "values/value_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plugin/exception.h"
#include "rules/stored_value.h"
#include "values/row_checks.h"

namespace {

// One check, a value and whether it is good; boundaries and refusals side
// by side.
struct Case {
  // The check answers with text: an empty string means the value is good, anything else is the
  // reason for refusing it. The table test relies on this by comparing empty() with the expected
  // verdict.
  std::string (*check)(std::string_view);
  // Used only in the failure output, to tell which check a failing row belongs to, since a
  // function pointer prints nothing useful.
  const char* name;
  // A std::string rather than a C string, so that a value can carry a zero byte to the check
  // instead of ending there.
  std::string value;
  bool good;
};

TEST(ValueChecksTest, Table) {
  // The explicit length 5 keeps the zero byte and the x behind it. Built from the bare literal,
  // the string would end at the zero byte as "1:1", and the row below would no longer test that a
  // class with hidden trailing bytes is refused.
  const std::string nul("1:1\0x", 5);
  // The checks differ on purpose in what they tolerate, so a change to one must not be copied
  // blindly to another. A port list may be empty or hold empty elements (",80,,90," is good),
  // while a single port may not be empty or 0. Leading zeros are refused in addresses, ports and
  // decimal marks. Limits are probed on both sides: 65535 and 65536, 15 and 16 letters of an
  // interface name, 4294967295 and 4294967296 for a mark.
  const Case cases[] = {
      // Addresses, networks, ranges.
      {AddressProblem, "address", "10.0.0.1", true},
      {AddressProblem, "address", "0.0.0.0", true},
      {AddressProblem, "address", "255.255.255.255", true},
      {AddressProblem, "address", "10.1.0.0/16", true},
      {AddressProblem, "address", "10.1.0.0/0", true},
      {AddressProblem, "address", "10.1.0.0/32", true},
      {AddressProblem, "address", "10.1.0.0/255.255.0.0", true},
      {AddressProblem, "address", "10.0.0.1-10.0.0.9", true},
      {AddressProblem, "address", "", false},
      {AddressProblem, "address", "10.0.0.256", false},
      {AddressProblem, "address", "010.0.0.1", false},  // octal to iptables
      {AddressProblem, "address", "10.0.0.01", false},
      {AddressProblem, "address", "10.0.0", false},
      {AddressProblem, "address", "10.0.0.1.", false},
      {AddressProblem, "address", "10.1.0.0/33", false},
      {AddressProblem, "address", "10.1.0.0/08", false},
      {AddressProblem, "address", "10.1.0.0/", false},
      {AddressProblem, "address", "10.0.0.1-", false},
      {AddressProblem, "address", "10.0.0.1-10.0.0.2-10.0.0.3", false},
      {AddressProblem, "address", "10.0.0.1/24-10.0.0.9", false},
      {AddressProblem, "address", " 10.0.0.1", false},
      {AddressProblem, "address", "10.1.1.1 10.1.1.2", false},
      {AddressProblem, "address", "10.1.1.1#10.1.1.2", false},
      {AddressProblem, "address", "!10.1.1.1", false},
      {AddressProblem, "address", "mail.example.com", false},
      {AddressProblem, "address", "10.0.0.1\n", false},
      // Port lists as stored.
      {PortListProblem, "ports", "", true},
      {PortListProblem, "ports", "80", true},
      {PortListProblem, "ports", "0", true},
      {PortListProblem, "ports", "65535", true},
      {PortListProblem, "ports", "80,443,1000-2000,3000:4000", true},
      {PortListProblem, "ports", ",80,,90,", true},
      {PortListProblem, "ports", "65536", false},
      {PortListProblem, "ports", "010", false},
      {PortListProblem, "ports", "80 443", false},
      {PortListProblem, "ports", "80#443", false},
      {PortListProblem, "ports", "http", false},
      {PortListProblem, "ports", "1-2-3", false},
      {PortListProblem, "ports", "-80", false},
      // One port number.
      {PortNumberProblem, "port", "3128", true},
      {PortNumberProblem, "port", "1", true},
      {PortNumberProblem, "port", "0", false},
      {PortNumberProblem, "port", "", false},
      {PortNumberProblem, "port", "03128", false},
      {PortNumberProblem, "port", "3128 -j ACCEPT", false},
      {PortNumberProblem, "port", "80,443", false},
      // Names: protocols, targets.
      {NameWordProblem, "name", "tcp", true},
      {NameWordProblem, "name", "ipv6-icmp", true},
      {NameWordProblem, "name", "ACCEPT", true},
      {NameWordProblem, "name", "", true},
      {NameWordProblem, "name", "-j", false},
      {NameWordProblem, "name", "DROP -s 0/0", false},
      {NameWordProblem, "name", "DROP;x", false},
      // Interface names.
      {InterfaceProblem, "interface", "eth0", true},
      {InterfaceProblem, "interface", "br-lan.10", true},
      {InterfaceProblem, "interface", "ppp+", true},
      {InterfaceProblem, "interface", std::string(15, 'e'), true},
      {InterfaceProblem, "interface", std::string(16, 'e'), false},
      {InterfaceProblem, "interface", "", false},
      {InterfaceProblem, "interface", "eth0 -j DROP", false},
      {InterfaceProblem, "interface", "-i", false},
      {InterfaceProblem, "interface", "p+p", false},
      {InterfaceProblem, "interface", "eth/0", false},
      // Marks and classes.
      {MarkProblem, "mark", "1", true},
      {MarkProblem, "mark", "0", true},
      {MarkProblem, "mark", "4294967295", true},
      {MarkProblem, "mark", "0x10/0xff", true},
      {MarkProblem, "mark", "0xffffffff", true},
      {MarkProblem, "mark", "4294967296", false},
      {MarkProblem, "mark", "0x100000000", false},
      {MarkProblem, "mark", "010", false},
      {MarkProblem, "mark", "1/", false},
      {MarkProblem, "mark", "0x", false},
      {MarkProblem, "mark", "1 2", false},
      {ClassIdProblem, "class", "1:10", true},
      {ClassIdProblem, "class", "ffff:ffff", true},
      {ClassIdProblem, "class", "1:10000", false},
      {ClassIdProblem, "class", "1:", false},
      {ClassIdProblem, "class", "110", false},
      {ClassIdProblem, "class", "1:10#1:20", false},
      {ClassIdProblem, "class", nul, false},
      // Policy file fields.
      {PolicyFieldProblem, "policy", "im,web", true},
      {PolicyFieldProblem, "policy", "caf\xc3\xa9,it's", true},
      {PolicyFieldProblem, "policy", "im web", false},
      {PolicyFieldProblem, "policy", "im\tweb", false},
      {PolicyFieldProblem, "policy", "im\r\nweb", false},
      {PolicyFieldProblem, "policy", std::string("im\0", 3), false},
      {PolicyFieldProblem, "policy", "im\x1b", false},
  };
  for (const Case& c : cases) {
    // Both sides are bool, so a row fails when a good value is refused as well as when a bad one
    // passes. The streamed part is evaluated only on failure. The value goes through
    // QuotedForMessage because some rows hold control characters or a zero byte that would garble
    // the output.
    EXPECT_EQ(c.check(c.value).empty(), c.good)
        << c.name << " " << QuotedForMessage(c.value) << ": "
        << c.check(c.value);
  }
}

TEST(ValueChecksTest, TrimmingAndQuoting) {
  // Tabs count as blanks just like spaces, and both ends are stripped.
  EXPECT_EQ(TrimBlanks(" \t10.0.0.1 \t"), "10.0.0.1");
  // A blank inside the value must survive trimming: the later checks refuse it, and removing it
  // here would silently join two words into one.
  EXPECT_EQ(TrimBlanks("a b"), "a b");
  // Each element is trimmed by itself: " im ", " web", and "\tmail " become im, web and mail, with
  // the separators left in place.
  EXPECT_EQ(TrimListBlanks(" im , web,\tmail ", ','), "im,web,mail");
  // Empty elements are kept, not collapsed, so a caller can still see and refuse them, as
  // CheckedPortRecords does with "80,,443".
  EXPECT_EQ(TrimListBlanks("a,,b", ','), "a,,b");
  EXPECT_EQ(TrimListBlanks("", ','), "");
  // The length 8 counts 1, :, 1, 0, the zero byte, j, the byte 1 and the double quote. The zero
  // byte is shown as \0, another control byte as \x with two hex digits, and a quote gets a
  // backslash, so the quoted value stays on one line and its end is unambiguous.
  EXPECT_EQ(QuotedForMessage(std::string("1:10\0j\x01\"", 8)),
            "\"1:10\\0j\\x01\\\"\"");
  // One character past the limit of 80: the first 80 are kept and the dots go inside the closing
  // quote. The limit applies to the value, without the quotes and dots.
  EXPECT_EQ(QuotedForMessage(std::string(81, 'x')),
            "\"" + std::string(80, 'x') + "...\"");
}

// Gives the message of the Exception that run throws, or an empty string when it returns normally.
// Comparing with the empty string therefore tells refused from accepted. Another exception type is
// not caught here and reaches the test framework, which reports it as a failure.
std::string FailureOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Exception& e) {
    // The whole text is returned, not a part of it, so the callers compare the place, the quoted
    // value, the reason and the remedy together.
    return e.message;
  }
  return "";
}

// A filter row as the administrator meant it, or a message naming the row.
TEST(StoredRowTest, FilterRows) {
  // The fields are filled by position: fid, protocol, sip, sport, dip, dport, action. Inserting or
  // reordering a field in FilterRow would shift values into the wrong column here and in the
  // tables below, often without a compile error, as they are strings.
  FilterRow row{"12",         " tcp & udp ",  " 10.1.1.1, 10.1.1.2 ",
                " 1000-2000", "10.2.0.0/16,", "80, 443",
                " DROP "};
  FilterRow got = CheckedFilterRow(row);
  // The protocol column is a list separated by '&', and its elements are trimmed one by one: " tcp
  // & udp " loses the outer blanks and those around the '&'.
  EXPECT_EQ(got.protocol, "tcp&udp");
  // Source blanks are passed on: they only separate words of the rule.
  EXPECT_EQ(got.sip, " 10.1.1.1, 10.1.1.2 ");
  EXPECT_EQ(got.sport, "1000-2000");
  // The trailing comma is passed on as it stands. Destination blanks carry meaning, so this column
  // is not trimmed like the ports.
  EXPECT_EQ(got.dip, "10.2.0.0/16,");
  // The value starts with a digit, not a blank, so nothing is negated.
  EXPECT_FALSE(got.dipNegated);
  EXPECT_EQ(got.dport, "80,443");
  EXPECT_EQ(got.action, "DROP");
  // Empty columns place no restriction and must not be refused. Only sip is compared, but a throw
  // caused by another empty column would fail the test too.
  EXPECT_EQ(CheckedFilterRow(FilterRow{"1", "", "", "", "", "", ""}).sip, "");

  // The destination: exactly one leading blank before one address negates
  // it; every other blank is refused as ambiguous.
  const char kDipMend[] =
      "write a list without blanks (10.1.1.1,10.1.1.2), or one negated "
      "address alone with exactly one leading blank (\" 10.1.1.1\": every "
      "destination but 10.1.1.1)";
  // Each row gives a raw destination and either the way it is read or the reason it is refused. A
  // list with a leading blank is refused because the blank could negate its first element or be a
  // slip of typing; the same blank before a range is fine, since a range is one address element.
  const struct {
    const char* dip;
    const char* addresses;  // nullptr: refused with `why`
    // Has a meaning only when addresses is set; the refused rows just fill it with false.
    bool negated;
    // Only the reason in the middle of the message. The place before it and the remedy after it
    // are the same for each refused row and are added in the loop.
    std::string why;
  } dips[] = {
      {"", "", false, ""},
      {"10.2.2.2", "10.2.2.2", false, ""},
      {" 10.2.2.2", "10.2.2.2", true, ""},
      {" 10.2.0.0/16", "10.2.0.0/16", true, ""},
      {" 10.0.0.1-10.0.0.9", "10.0.0.1-10.0.0.9", true, ""},
      {"10.1.1.1,10.1.1.2", "10.1.1.1,10.1.1.2", false, ""},
      {"10.1.1.1, 10.1.1.2", nullptr, false,
       "is a list with a blank: a negated element, or a typing blank? Only "
       "one address alone can be negated"},
      {" 10.1.1.1,10.1.1.2", nullptr, false,
       "is a list with a blank: a negated element, or a typing blank? Only "
       "one address alone can be negated"},
      {"10.2.2.2 ", nullptr, false,
       "holds a blank other than exactly one leading blank (the negation)"},
      {"  10.2.2.2", nullptr, false,
       "holds a blank other than exactly one leading blank (the negation)"},
      {"\t10.2.2.2", nullptr, false,
       "holds a blank other than exactly one leading blank (the negation)"},
      {"10.1.1.1 10.1.1.2", nullptr, false,
       "holds a blank other than exactly one leading blank (the negation)"},
      {" ", nullptr, false,
       "holds a blank other than exactly one leading blank (the negation)"},
  };
  for (const auto& d : dips) {
    // Reads the column on its own, without a row, and reports through read.problem instead of
    // throwing.
    const FilterDestination read = ReadFilterDip(d.dip);
    if (d.addresses != nullptr) {
      EXPECT_FALSE(read.problem) << d.dip;
      EXPECT_EQ(read.addresses, d.addresses) << d.dip;
      EXPECT_EQ(read.negated, d.negated) << d.dip;
      // The row check must come to the same answer as ReadFilterDip. If the two drifted apart, one
      // value could be negated in one place and not in the other.
      EXPECT_EQ(CheckedFilterRow(FilterRow{"9", "tcp", "", "", d.dip, "", ""})
                    .dipNegated,
                d.negated);
    } else {
      EXPECT_EQ(
          FailureOf([&] {
            CheckedFilterRow(FilterRow{"9", "tcp", "", "", d.dip, "", ""});
          }),
          "ip_filter fid 9 column dip: " + QuotedForMessage(d.dip) + " " +
              d.why + "; " + kDipMend)
          << d.dip;
    }
  }

  // Each row has a single bad column, so the expected message does not depend on the order in
  // which columns are checked. The first value ends in the letter O and gets the plain address
  // message, while a real host name gets the longer one about iptables resolving it twice. A
  // source of separators or blanks alone is refused, although an empty source is accepted.
  const struct {
    FilterRow row;
    const char* message;
  } failures[] = {
      {{"3", "tcp", "203.0.113.25O", "", "", "", "DROP"},
       "ip_filter fid 3 column sip: \"203.0.113.25O\" is not an IPv4 address, "
       "network or range (dotted quads, octets 0-255 without leading zeros); "
       "mend the row"},
      {{"3", "tcp", "mail.example.com", "", "", "", "DROP"},
       "ip_filter fid 3 column sip: \"mail.example.com\" is not an IPv4 "
       "address, network or range (dotted quads, octets 0-255 without "
       "leading zeros); a host name is refused: iptables resolves it once "
       "when a rule is added and again when it is deleted, and the two may "
       "differ; mend the row"},
      {{"8", "tcp", "", "", "gw.example.com", "", "DROP"},
       "ip_filter fid 8 column dip: \"gw.example.com\" has the element "
       "\"gw.example.com\" that is not an IPv4 address, network or range "
       "(dotted quads, octets 0-255 without leading zeros); a host name is "
       "refused: iptables resolves it once when a rule is added and again "
       "when it is deleted, and the two may differ; mend the row"},
      {{"3", "tcp", "10.1. 1.1", "", "", "", "DROP"},
       "ip_filter fid 3 column sip: \"10.1. 1.1\" holds a blank inside an "
       "address; mend the row"},
      {{"4", "tcp", " , ", "", "", "", "DROP"},
       "ip_filter fid 4 column sip: \" , \" holds an element of blanks only; "
       "mend the row"},
      {{"4", "tcp", ",", "", "", "", "DROP"},
       "ip_filter fid 4 column sip: \",\" holds separators but no element; "
       "mend the row"},
      {{"5", "tcp", "", "", "", "80 443", "DROP"},
       "ip_filter fid 5 column dport: \"80 443\" holds a blank inside a port "
       "list; mend the row"},
      {{"6", "tcp udp", "", "", "", "", "DROP"},
       "ip_filter fid 6 column protocol: \"tcp udp\" holds a blank inside a "
       "name; mend the row"},
      {{"7", "tcp", "", "", "", "", "DROP -s 0/0"},
       "ip_filter fid 7 column action: \"DROP -s 0/0\" holds a blank inside a "
       "name; mend the row"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(FailureOf([&] { CheckedFilterRow(f.row); }), f.message);
  }
}

// The grammar of the columns a command reads, one table: each value good
// or refused, with the reason the command and txhost check --policy give.
TEST(RowChecksTest, ColumnGrammar) {
  const struct {
    // Unlike the checks of the first table, these return an object that tests true when there is a
    // problem and carries the reason (why) and the remedy (mend) separately.
    ValueProblem (*check)(std::string_view);
    std::string value;
    // Most of these columns are matched exactly, so "on " and " 1" are refused as flag and segment
    // type. The service layer ignores case for ip, and the address, interface, mark and class
    // checks at the end accept blanks around the value but not inside it.
    bool good;
  } cases[] = {
      {AccountFlagProblem, "on", true},
      {AccountFlagProblem, "off", true},
      {AccountFlagProblem, "", true},
      {AccountFlagProblem, "ON", false},
      {AccountFlagProblem, "on ", false},
      {AccountFlagProblem, "yes", false},
      {SegmentTypeProblem, "0", true},
      {SegmentTypeProblem, "1", true},
      {SegmentTypeProblem, "", true},
      {SegmentTypeProblem, " 1", false},
      {SegmentTypeProblem, "1 ", false},
      {SegmentTypeProblem, "01", false},
      {SegmentTypeProblem, "2", false},
      {PolicyActionProblem, "ACCEPT", true},
      {PolicyActionProblem, "DROP", true},
      {PolicyActionProblem, "drop", false},
      {PolicyActionProblem, "REJECT", false},
      {PolicyActionProblem, "RETURN", false},
      {PolicyActionProblem, "", false},
      {TimeSegmentWindowProblem, "08:00-18:00", true},
      {TimeSegmentWindowProblem, "00:00-23:59", true},
      {TimeSegmentWindowProblem, "0800", false},
      {TimeSegmentWindowProblem, "8:00-18:00", false},
      {TimeSegmentWindowProblem, "08:00-24:00", false},
      {TimeSegmentWindowProblem, "08:00-18:60", false},
      {TimeSegmentWindowProblem, "08:00 - 18:00", false},
      {TimeSegmentWindowProblem, "08:00-12:00,14:00-18:00", false},
      {TimeSegmentWindowProblem, "", false},
      {WeekdayProblem, "1,2,3,4,5", true},
      {WeekdayProblem, "0", true},
      {WeekdayProblem, "6,0", true},
      {WeekdayProblem, "", false},
      {WeekdayProblem, "12345", false},
      {WeekdayProblem, "135", false},
      {WeekdayProblem, "7,8", false},
      {WeekdayProblem, "1, 2, 3", false},
      {WeekdayProblem, "1 -j ACCEPT", false},
      {WeekdayProblem, "1,,2", false},
      {WeekdayProblem, "1,", false},
      {ServiceLayerProblem, "ip", true},
      {ServiceLayerProblem, "IP", true},
      {ServiceLayerProblem, "port", true},
      {ServiceLayerProblem, "L7", true},
      {ServiceLayerProblem, "address", false},
      {ServiceLayerProblem, "", false},
      {AddressElementProblem, " 10.0.0.1\t", true},
      {AddressElementProblem, "10.0.0.1 10.0.0.2", false},
      {AddressElementProblem, "host.example.com", false},
      {InterfaceValueProblem, " eth0", true},
      {InterfaceValueProblem, " ", false},
      {MarkValueProblem, "1 ", true},
      {MarkValueProblem, "1#2", false},
      {ClassValueProblem, " 1:10", true},
      {ClassValueProblem, "1:10#1:11", false},
  };
  for (const auto& c : cases) {
    const ValueProblem problem = c.check(c.value);
    // The negation gives a plain bool to compare with good. On failure the reason is printed,
    // which shows why a value expected to pass was refused.
    EXPECT_EQ(!problem, c.good)
        << QuotedForMessage(c.value) << " " << problem.why;
    if (!c.good) {
      // A refusal must also tell the administrator what to write instead, so a new check without a
      // remedy fails here.
      EXPECT_FALSE(problem.mend.empty());
    }
  }
  EXPECT_FALSE(NameListProblem("web,mail", "service"));
  EXPECT_TRUE(NameListProblem("", "time"));
  // Separators alone count as no name at all: such a row would give no rule, just like an empty
  // column.
  EXPECT_TRUE(NameListProblem(",,", "time"));
  EXPECT_FALSE(ProxyPortProblem("3128"));
  // This one service name is accepted besides numbers; another name, such as squid below, is
  // refused.
  EXPECT_FALSE(ProxyPortProblem("http-alt"));
  // The limits and near misses: 0 and 65536 lie just outside the port range, 03128 has a leading
  // zero, and "http-alt " shows that the name is compared without trimming.
  for (const char* port : {"", "0", "65536", "squid", "3128 -j ACCEPT", "03128",
                           "-1", "http-alt "}) {
    EXPECT_TRUE(ProxyPortProblem(port)) << port;
  }
  // RefusalText joins its parts as place, colon, quoted value, reason, semicolon, remedy. The row
  // checks show the same shape in their messages, so changing it here changes the expected texts
  // throughout these tests.
  EXPECT_EQ(RefusalText("account login ann column ifCtl", "ON",
                        AccountFlagProblem("ON")),
            "account login ann column ifCtl: \"ON\" is neither \"on\" nor "
            "\"off\" (the flag is read exactly: \"ON\" or \"on \" would take "
            "the user out of policy control); write on, off, or leave it "
            "empty");
  EXPECT_FALSE(IsOddSwitch("on"));
  EXPECT_FALSE(IsOddSwitch(""));
  // Agrees with AccountFlagProblem, which refuses "ON" as well: the switch is compared with its
  // case.
  EXPECT_TRUE(IsOddSwitch("ON"));
}

TEST(StoredRowTest, PolicyRows) {
  // The arguments are the policy id, the login and the four fields in the order service, time,
  // action, level. Both keys are needed because a bad level is reported against the account, while
  // the other three are reported against the policy row.
  PolicyFields got = CheckedPolicyFields(
      "7", "alice", {" im, web ", "worktime , weekend", " DROP", "1 "});
  EXPECT_EQ(got.service, "im,web");
  EXPECT_EQ(got.time, "worktime,weekend");
  EXPECT_EQ(got.action, "DROP");
  EXPECT_EQ(got.level, "1");
  // The limits, at and one past.
  EXPECT_EQ(CheckedPolicyFields(
                "7", "a",
                {std::string(65534, 's'), std::string(127, 't'), "DROP", "1"})
                .service.size(),
            65534u);

  // The expected texts also fix the order of work. Lists are trimmed before they are judged, so "
  // , ," is quoted as ",,". "DR OP" is reported for its blank, not as an unknown action, so the
  // blank check comes first. The 128 letter time is over its limit of 127, and its quotation is
  // cut at 80.
  const struct {
    PolicyFields fields;
    std::string message;
  } failures[] = {
      {{"im web", "worktime", "DROP", "1"},
       "user_policy id 7 column service: \"im web\" holds a blank inside a "
       "name; mend the row"},
      {{"im", "work\ntime", "DROP", "1"},
       "user_policy id 7 column time: \"work\\x0atime\" holds a line break; "
       "mend the row"},
      {{"im", "worktime", "DR OP", "1"},
       "user_policy id 7 column action: \"DR OP\" holds a blank inside a "
       "name; mend the row"},
      {{"im", "worktime", "DROP", "1 2"},
       "account login alice column level: \"1 2\" holds a blank inside a "
       "name; mend the row"},
      {{"im", "worktime", "drop", "1"},
       "user_policy id 7 column action: \"drop\" is neither ACCEPT nor DROP "
       "(any other action would be read as ACCEPT); write ACCEPT or DROP"},
      {{"im", "worktime", "RETURN", "1"},
       "user_policy id 7 column action: \"RETURN\" is neither ACCEPT nor "
       "DROP (any other action would be read as ACCEPT); write ACCEPT or "
       "DROP"},
      {{"im", "", "DROP", "1"},
       "user_policy id 7 column time: \"\" names no time: the row would give "
       "no rule, and a missing DROP is wider access; write one or more time "
       "names joined by ',', or delete the row"},
      {{"im", " , ,", "DROP", "1"},
       "user_policy id 7 column time: \",,\" names no time: the row would "
       "give no rule, and a missing DROP is wider access; write one or more "
       "time names joined by ',', or delete the row"},
      {{",", "worktime", "DROP", "1"},
       "user_policy id 7 column service: \",\" names no service: the row "
       "would give no rule, and a missing DROP is wider access; write one or "
       "more service names joined by ',', or delete the row"},
      {{"im", "worktime", "DROP", " "},
       "account login alice column level: \"\" is empty: every policy row "
       "of the user would give no rule; write the user's level (e.g. 1)"},
      {{"im", std::string(128, 't'), "DROP", "1"},
       "user_policy id 7 column time: \"" + std::string(80, 't') +
           "...\" is longer than 127 characters, the most a policy line's "
           "field holds; mend the row"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(FailureOf([&] { CheckedPolicyFields("7", "alice", f.fields); }),
              f.message);
  }
  // One past the service limit of 65534 accepted above. Only the fact of a refusal is checked
  // here, not its wording.
  EXPECT_NE(FailureOf([] {
              CheckedPolicyFields("7", "a",
                                  {std::string(65535, 's'), "t", "DROP", "1"});
            }),
            "");
}

}  // namespace

namespace {

TEST(StoredRowTest, PortRecordsAndTimeWindows) {
  // One record comes back for each protocol, in the order written: " tcp & udp " with " 80, 443 "
  // gives two records.
  auto records = CheckedPortRecords("p", " tcp & udp ", " 80, 443 ");
  // ASSERT rather than EXPECT, because the lines below index the records; with fewer than two the
  // test has to stop here.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].protocol, "tcp");
  EXPECT_EQ(records[1].protocol, "udp");
  EXPECT_EQ(records[0].port, "80,443");
  // No port: every port of the protocol (icmp has none).
  EXPECT_EQ(CheckedPortRecords("p", "icmp", "")[0].port, "");
  // Stricter than PortListProblem, which lets empty elements pass: ",80" or "80,,443" is refused
  // when it stands in a port entry.
  for (const char* port : {"80,", ",80", "80,,443", "80 443", "010"}) {
    EXPECT_NE(FailureOf([&] { CheckedPortRecords("p", "tcp", port); }), "")
        << port;
  }
  // The column is split at '&' first and each name is checked alone, so the message quotes only
  // the bad element "-j", not the whole "tcp&-j".
  EXPECT_EQ(FailureOf([] { CheckedPortRecords("p5", "tcp&-j", "80"); }),
            "port_segment pid p5 column protocol: \"-j\" starts with '-'; "
            "mend the row");
  // An entry without port or protocol gives no rule: refused.
  EXPECT_EQ(FailureOf([] { CheckedPortRecords("p6", "tcp", std::nullopt); }),
            "port_segment pid p6 column port: \"NULL\" is NULL: the entry "
            "gives no rule without a port, and a missing DROP is wider "
            "access; write the entry's port, or delete the row");
  // A missing protocol is refused like a missing port. NULL is not the same as an empty port,
  // which stands for every port of the protocol.
  EXPECT_EQ(FailureOf([] { CheckedPortRecords("p7", std::nullopt, "80"); }),
            "port_segment pid p7 column protocol: \"NULL\" is NULL: the entry "
            "gives no rule without a protocol, and a missing DROP is wider "
            "access; write the entry's protocol, or delete the row");

  // Time windows: NULL keeps its meaning; the worked examples unchanged.
  EXPECT_EQ(CheckedTimeOptions("1", "08:00-18:00", "1,2,3,4,5"),
            "--timestart 08:00 --timestop 18:00 --days Mon,Tue,Wed,Thu,Fri");
  // Days are numbered from 0 for Sunday, so 0,6 gives Sun,Sat. The leading blank is the separator
  // that follows the time options when there are some; it stays when the time is NULL.
  EXPECT_EQ(CheckedTimeOptions("1", std::nullopt, "0,6"), " --days Sun,Sat");
  EXPECT_EQ(CheckedTimeOptions("1", "08:00-18:00", std::nullopt),
            "--timestart 08:00 --timestop 18:00");
  // No restriction on time or day adds no option at all.
  EXPECT_EQ(CheckedTimeOptions("1", std::nullopt, std::nullopt), "");
  const struct {
    // Optional, because NULL and an empty string mean different things here: a NULL weekday is
    // every day, while an empty one is refused as no day at all.
    std::optional<std::string> time;
    std::optional<std::string> weekday;
    std::string message;
  } refused[] = {
      {"0800", "1",
       "time_segment tid 3 column time: \"0800\" is not a time window "
       "HH:MM-HH:MM (the rule would run at other hours than written); write "
       "e.g. 08:00-18:00, or NULL for the whole day"},
      {" 08:00 - 18:00 ", "1",
       "time_segment tid 3 column time: \" 08:00 - 18:00 \" is not a time "
       "window HH:MM-HH:MM (the rule would run at other hours than written); "
       "write e.g. 08:00-18:00, or NULL for the whole day"},
      {std::nullopt, "135",
       "time_segment tid 3 column weekday: \"135\" is not a list of weekdays "
       "(the rule would run on other days than written); write digits 0 "
       "(Sunday) to 6 joined by single commas, e.g. 1,2,3,4,5, or NULL for "
       "every day"},
      {std::nullopt, "7,8",
       "time_segment tid 3 column weekday: \"7,8\" is not a list of weekdays "
       "(the rule would run on other days than written); write digits 0 "
       "(Sunday) to 6 joined by single commas, e.g. 1,2,3,4,5, or NULL for "
       "every day"},
      {"08:00-18:00", "",
       "time_segment tid 3 column weekday: \"\" is empty: no day at all "
       "(iptables refuses --days without one); write digits 0 (Sunday) to 6 "
       "joined by single commas, e.g. 1,2,3,4,5, or NULL for every day"},
  };
  for (const auto& r : refused) {
    // The values are judged and quoted untrimmed: " 08:00 - 18:00 " appears in the message with
    // its blanks, unlike the policy fields, which are trimmed first.
    EXPECT_EQ(FailureOf([&] { CheckedTimeOptions("3", r.time, r.weekday); }),
              r.message);
  }
}

}  // namespace
