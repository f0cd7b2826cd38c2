// A rule read against a packet: each match, its negation, and the rules
// that cannot be evaluated, one case a line.
#include "txhost/explain_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace txexplain {
namespace {

// alice's web request at 10:30 on Thursday 2026-12-31, kernel time zone
// UTC: 192.168.1.10:40000 -> 93.184.216.34:80 over tcp, in on eth0, out on
// eth1, from MAC 00:16:3e:00:00:0a, mark 0x1.
Packet WebRequest() {
  // The low bit of the mark and both ports are chosen so that the masked-mark and port-range cases
  // below fall on either side of them.
  Packet p;
  p.src = *ParseAddress("192.168.1.10");
  p.dst = *ParseAddress("93.184.216.34");
  // The MAC and the source port are optional fields. They are filled in here so that rules on them
  // can be decided, and WhatCannotBeEvaluatedIsNamed resets both.
  p.mac = "00:16:3e:00:00:0a";
  p.protocol = Protocol::kTcp;
  p.sport = 40000;
  p.dport = 80;
  p.in = "eth0";
  p.out = "eth1";
  p.mark = 1;
  return p;
}

// Takes the wall time in the kernel's zone. `minutes_west` is positive west of UTC, so a zone two
// hours east is -120. The string must parse, because the result is dereferenced without a check.
Clock At(const char* when, int minutes_west = 0) {
  return Clock{*ParseLocalMinute(when, minutes_west), minutes_west};
}

// Gives words for the outcome, so that a failed EXPECT_EQ prints "match" against "cannot" instead
// of the raw value of a scoped enum.
std::string Name(Outcome o) {
  return o == Outcome::kMatch     ? "match"
         : o == Outcome::kNoMatch ? "no match"
                                  : "cannot";
}

struct Case {
  const char* rule;  // after "-A c "
  Outcome expected;
};

// Reads each rule against the same packet and clock. EXPECT_EQ does not abort, so one run reports
// all the lines that fail, and the match and reason printed with them show what the reader could
// not evaluate.
void Check(const Case* cases, size_t n, const Packet& p, const Clock& clock) {
  for (size_t i = 0; i < n; ++i) {
    // ReadRule takes a whole saved line, so the "-A" and chain words that the cases leave out are
    // put back here.
    std::string rule = std::string("-A c ") + cases[i].rule;
    RuleReading r = ReadRule(rule, p, clock);
    EXPECT_EQ(Name(r.outcome), Name(cases[i].expected))
        << rule << " (" << r.match << ": " << r.reason << ")";
  }
}

constexpr Outcome kYes = Outcome::kMatch;
constexpr Outcome kNo = Outcome::kNoMatch;
constexpr Outcome kCannot = Outcome::kCannot;

// Pairs most rules with a near miss or a negation, so that a match which ignored its value, its
// mask or its "!" would turn at least one line wrong.
TEST(ExplainRuleTest, AddressesInterfacesProtocolsAndPorts) {
  const Case cases[] = {
      {"-j ACCEPT", kYes},
      {"-s 192.168.1.10/32 -j DROP", kYes},
      {"-s 192.168.1.11/32 -j DROP", kNo},
      {"-s 192.168.1.0/24 -j DROP", kYes},
      {"-s 0.0.0.0/0 -j DROP", kYes},
      {"! -s 192.168.1.10/32 -j DROP", kNo},
      {"! -d 10.0.0.0/8 -j DROP", kYes},
      {"-d 93.184.216.0/24 -j DROP", kYes},
      {"-d 93.184.217.0/24 -j DROP", kNo},
      {"-i eth0 -j DROP", kYes},
      {"-i eth+ -j DROP", kYes},
      {"-i eth1 -j DROP", kNo},
      {"! -i eth0 -j DROP", kNo},
      {"-o eth1 -j DROP", kYes},
      {"! -o eth1 -j DROP", kNo},
      {"-p tcp -j DROP", kYes},
      {"-p udp -j DROP", kNo},
      {"! -p udp -j DROP", kYes},
      {"-p 6 -j DROP", kYes},
      {"-p all -j DROP", kYes},
      {"-p gre -j DROP", kNo},
      {"-p tcp -m tcp --dport 80 -j DROP", kYes},
      {"-p tcp -m tcp --dport 443 -j DROP", kNo},
      {"-p tcp -m tcp ! --dport 443 -j DROP", kYes},
      {"-p tcp -m tcp --dport 79:81 -j DROP", kYes},
      {"-p tcp -m tcp --dport 81: -j DROP", kNo},
      {"-p tcp -m tcp --sport 40000 -j DROP", kYes},
      {"-p tcp -m tcp --sport 1024:65535 --dport 80 -j DROP", kYes},
      {"-p udp -m udp --dport 80 -j DROP", kNo},
      {"-p tcp -m tcp --syn -j DROP", kYes},
      {"-p tcp -m tcp ! --syn -j DROP", kNo},
      {"-p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
       kYes},
      {"-p tcp -m tcp --tcp-flags SYN,ACK SYN,ACK -j DROP", kNo},
      {"-p tcp -m multiport --dports 443,80 -j DROP", kYes},
      {"-p tcp -m multiport --dports 8080:8090 -j DROP", kNo},
      {"-p tcp -m multiport ! --dports 443,80 -j DROP", kNo},
      {"-p tcp -m multiport --sports 40000 -j DROP", kYes},
      {"-p tcp -m multiport --ports 22,40000 -j DROP", kYes},
      {"-m iprange --src-range 192.168.1.5-192.168.1.20 -j DROP", kYes},
      {"-m iprange --src-range 192.168.1.10-192.168.1.10 -j DROP", kYes},
      {"-m iprange --src-range 192.168.1.11-192.168.1.20 -j DROP", kNo},
      {"-m iprange ! --src-range 192.168.1.11-192.168.1.20 -j DROP", kYes},
      {"-m iprange --dst-range 93.184.216.30-93.184.216.40 -j DROP", kYes},
      {"-m mac --mac-source 00:16:3E:00:00:0A -j DROP", kYes},
      {"-m mac --mac-source 00:16:3e:00:00:1e -j DROP", kNo},
      {"-m mac ! --mac-source 00:16:3e:00:00:1e -j DROP", kYes},
      {"-m mark --mark 0x1 -j DROP", kYes},
      {"-m mark --mark 0x2 -j DROP", kNo},
      {"-m mark ! --mark 0x2 -j DROP", kYes},
      {"-m mark --mark 0x1/0xff -j DROP", kYes},
      {"-m mark --mark 0x0/0xfe -j DROP", kYes},
      {"-m conntrack --ctstate NEW -j ACCEPT", kYes},
      {"-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT", kNo},
      {"-m conntrack ! --ctstate RELATED,ESTABLISHED -j ACCEPT", kYes},
      {"-m conntrack --ctstate DNAT -j ACCEPT", kNo},
      {"-m state --state NEW,ESTABLISHED -j ACCEPT", kYes},
      {"-m state --state INVALID -j DROP", kNo},
      {"-m comment --comment \"web farm\" -j DROP", kYes},
      // One failing match settles the rule, even beside one that cannot be
      // evaluated.
      {"-s 10.9.9.9/32 -m layer7 --l7proto ftp -j DROP", kNo},
      {"-m layer7 --l7proto ftp -m mark --mark 0x5 -j DROP", kNo},
  };
  // The clock plays no part in these rules, since none of them uses the time match; ReadRule just
  // needs one.
  Check(cases, std::size(cases), WebRequest(), At("2026-12-31 10:30"));
}

// Covers the time match in three settings: a plain Thursday morning, the small hours after a
// window that began the day before, and a kernel zone that differs from UTC.
TEST(ExplainRuleTest, TheTimeMatch) {
  // Thursday 2026-12-31 10:30 in the kernel's time zone.
  const Case cases[] = {
      {"-m time --timestart 08:00:00 --timestop 18:00:00 --kerneltz -j DROP",
       kYes},
      {"-m time --timestart 10:30:00 --timestop 18:00:00 --kerneltz -j DROP",
       kYes},
      {"-m time --timestart 08:00:00 --timestop 10:30:00 --kerneltz -j DROP",
       kYes},
      {"-m time --timestart 10:31:00 --timestop 18:00:00 --kerneltz -j DROP",
       kNo},
      {"-m time --timestart 18:00:00 --timestop 23:00:00 --kerneltz -j DROP",
       kNo},
      // Over midnight.
      {"-m time --timestart 22:00:00 --timestop 11:00:00 --kerneltz -j DROP",
       kYes},
      {"-m time --timestart 22:00:00 --timestop 10:00:00 --kerneltz -j DROP",
       kNo},
      {"-m time --weekdays Mon,Tue,Wed,Thu,Fri --kerneltz -j DROP", kYes},
      {"-m time --weekdays Sat,Sun --kerneltz -j DROP", kNo},
      {"-m time ! --weekdays Sat,Sun --kerneltz -j DROP", kYes},
      {"-m time --weekdays 4 --kerneltz -j DROP", kYes},
      {"-m time --monthdays 31 --kerneltz -j DROP", kYes},
      {"-m time --monthdays 1,15 --kerneltz -j DROP", kNo},
      {"-m time ! --monthdays 1,15 --kerneltz -j DROP", kYes},
      {"-m time --datestart 2026-12-01T00:00:00 --datestop "
       "2027-01-01T00:00:00 --kerneltz -j DROP",
       kYes},
      {"-m time --datestart 2027-01-01T00:00:00 --kerneltz -j DROP", kNo},
      {"-m time --datestop 2026-12-31T10:29:00 --kerneltz -j DROP", kNo},
      {"-m time --timestart 08:00:00 --timestop 18:00:00 --weekdays "
       "Mon,Tue,Wed,Thu,Fri --datestop 2038-01-19T03:14:07 --kerneltz -j DROP",
       kYes},
      {"-m time --timestart 08:00:00 --timestop 18:00:00 --wat -j DROP",
       kCannot},
      {"-m time --timestart 8h -j DROP", kCannot},
  };
  // 10:30 is accepted both as the first and as the last minute of a window, so both ends are
  // inclusive. For 22:00 to 11:00 the start is later than the stop, so the window wraps and 10:30
  // lies before its end; with a stop of 10:00 it falls in the gap. Weekday 4 is Thursday, counting
  // from Monday as 1. The unknown option --wat stands beside a window that holds, so nothing else
  // settles that rule.
  Check(cases, std::size(cases), WebRequest(), At("2026-12-31 10:30"));

  // Friday 01:00: a window from Thursday 22:00 to 02:00 belongs to Friday
  // without --contiguous, to Thursday with it.
  const Case night[] = {
      {"-m time --timestart 22:00:00 --timestop 02:00:00 --weekdays Thu "
       "--kerneltz -j DROP",
       kNo},
      {"-m time --timestart 22:00:00 --timestop 02:00:00 --weekdays Thu "
       "--contiguous --kerneltz -j DROP",
       kYes},
      {"-m time --timestart 22:00:00 --timestop 02:00:00 --weekdays Fri "
       "--contiguous --kerneltz -j DROP",
       kNo},
  };
  // The clock is past midnight and also past the turn of month and year, so the day before, which
  // --contiguous looks at, is Thursday 2026-12-31.
  Check(night, std::size(night), WebRequest(), At("2027-01-01 01:00"));

  // The kernel's zone two hours east of UTC: 10:30 there is 08:30 UTC. A
  // rule without --kerneltz reads UTC.
  const Case zone[] = {
      {"-m time --timestart 10:00:00 --timestop 11:00:00 --kerneltz -j DROP",
       kYes},
      {"-m time --timestart 10:00:00 --timestop 11:00:00 -j DROP", kNo},
      {"-m time --timestart 08:00:00 --timestop 09:00:00 -j DROP", kYes},
  };
  // The same window of 10:00 to 11:00 is tried with and without --kerneltz, so a reader that used
  // one zone for both would fail one of the two. The third rule shows that UTC was really used, as
  // 08:30 lies between 08:00 and 09:00.
  Check(zone, std::size(zone), WebRequest(), At("2026-12-31 10:30", -120));
}

// Checks the text that explains a kCannot outcome, not just the outcome. The match named starts at
// the module that holds the trouble: for the tcp option the leading "-p tcp" is left out.
TEST(ExplainRuleTest, WhatCannotBeEvaluatedIsNamed) {
  struct {
    const char* rule;
    const char* match;   // the match named
    const char* reason;  // part of why
  } cases[] = {
      {"-m layer7 --l7proto ftp -j DROP", "-m layer7 --l7proto ftp",
       "not one explain evaluates"},
      {"-p tcp -m tcp --tcp-option 2 -j DROP", "-m tcp --tcp-option 2",
       "--tcp-option"},
      {"-m conntrack --ctorigdst 10.0.0.1 -j DROP",
       "-m conntrack --ctorigdst 10.0.0.1", "--ctorigdst"},
      {"-m limit --limit 5/min -j LOG", "-m limit --limit 5/min",
       "not one explain evaluates"},
      {"-f -j DROP", "-f", "option"},
      {"-m time --monthdays 32 -j DROP", "-m time --monthdays 32",
       "day of month"},
      {"-m mark --mark x -j DROP", "-m mark --mark x", "unreadable mark"},
  };
  // The match is compared in full because it must repeat the rule's own words, while the reason is
  // searched for a fragment, so its wording can change around that fragment.
  for (const auto& c : cases) {
    RuleReading r = ReadRule(std::string("-A c ") + c.rule, WebRequest(),
                             At("2026-12-31 10:30"));
    EXPECT_EQ(Name(r.outcome), Name(kCannot)) << c.rule;
    EXPECT_EQ(r.match, c.match) << c.rule;
    EXPECT_NE(r.reason.find(c.reason), std::string::npos)
        << c.rule << ": " << r.reason;
  }

  // What the packet does not say is not guessed.
  Packet unknown = WebRequest();
  // With the source port gone, a match on it can be settled only where another known value decides
  // it.
  unknown.mac.reset();
  unknown.sport.reset();
  // --ports looks at both ports. For "22" the known destination port 80 does not fit and the
  // source port might, so the answer stays open. For "22,80" port 80 fits whatever the source port
  // is, which makes the plain form hold and the negated one fail. In the last line the source
  // address fails first, so the unknown MAC no longer matters.
  const Case without[] = {
      {"-m mac --mac-source 00:16:3e:00:00:0a -j DROP", kCannot},
      {"-p tcp -m tcp --sport 40000 -j DROP", kCannot},
      {"-p tcp -m multiport --ports 22 -j DROP", kCannot},
      {"-p tcp -m multiport --ports 22,80 -j DROP", kYes},
      {"-p tcp -m multiport ! --ports 22,80 -j DROP", kNo},
      {"-p tcp -m tcp --dport 80 -j DROP", kYes},
      {"-s 10.0.0.0/8 -m mac --mac-source 00:16:3e:00:00:0a -j DROP", kNo},
  };
  // `unknown` differs from the web request in the two reset fields alone, so the kCannot results
  // come from those.
  Check(without, std::size(without), unknown, At("2026-12-31 10:30"));
}

// Checks what the walk depends on after a match: the target's name, its options as separate words,
// and whether it was reached by -g.
TEST(ExplainRuleTest, TargetsAndTheirOptions) {
  // The source matches the packet, and the mark option must arrive as exactly two words, since the
  // walk refuses a MARK with another count.
  RuleReading r = ReadRule(
      "-A authmangle -s 192.168.1.10/32 -j MARK --set-xmark 0x1/0xffffffff",
      WebRequest(), At("2026-12-31 10:30"));
  EXPECT_EQ(r.target, "MARK");
  EXPECT_EQ(r.target_options,
            (std::vector<std::string>{"--set-xmark", "0x1/0xffffffff"}));
  EXPECT_FALSE(r.goto_chain);
  // A goto puts its chain into the same target field as a jump would; the flag alone tells them
  // apart.
  r = ReadRule("-A FORWARD -g useraccess", WebRequest(),
               At("2026-12-31 10:30"));
  EXPECT_EQ(r.target, "useraccess");
  EXPECT_TRUE(r.goto_chain);
  // The quoted prefix contains a blank and must stay one word with its quotes removed. Splitting
  // on blanks alone would give five options instead of four.
  r = ReadRule(
      "-A fwdpolicy -p tcp -j LOG --log-prefix \"TARVEX drop\" --log-level 7",
      WebRequest(), At("2026-12-31 10:30"));
  EXPECT_EQ(r.target_options,
            (std::vector<std::string>{"--log-prefix", "TARVEX drop",
                                      "--log-level", "7"}));
}

}  // namespace
}  // namespace txexplain
