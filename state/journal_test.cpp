/*
 * Checks the journal's text format, the lines each kind may hold, and the names and keys of
 * journals, all on values in memory without touching a file. Refusals are matched by a part of
 * their reason, so rewording a message in state/journal.cpp means changing it here too.
 * UserJournal builds the sample session for the first two tests, and its address and MAC are what
 * the sources in the line cases are compared with.
 */
#include "state/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

txstate::Journal UserJournal(std::vector<std::string> lines) {
  txstate::Journal j;
  j.boot = "b-1";
  j.user = "alice";
  j.address = "192.168.1.10";
  j.mac = "00:16:3e:00:00:0a";
  j.lines = std::move(lines);
  // One empty origin per line, so that a test can assign origins[0] directly; indexing an empty
  // vector would be undefined.
  j.origins.resize(j.lines.size());
  return j;
}

// Format 2 round trip, later keys skipped, format 1 still read, a newer
// format and malformed text refused by name.
TEST(JournalFormatTest, ReadsOneAndTwoRefusesNewer) {
  // The line feed is followed by text that looks like a journal entry of its own. Written
  // unescaped, it would be read back as a second line.
  txstate::Journal j =
      UserJournal({"iptables -A useraccess -s 192.168.1.10 "
                   "-j DROP\nline iptables -P INPUT DROP"});
  j.confirmed = false;
  j.since = 1767200000;
  // The origin holds a blank and a backslash: the blank must not end the value, and the backslash
  // must be doubled on writing and halved on reading.
  j.origins[0] = "web worktime\\DROP";
  const std::string text = txstate::FormatJournal(j);
  EXPECT_EQ(text.substr(0, text.find('\n')), "sysrulesloader journal 2");
  StatusOr<txstate::Journal> back = txstate::ParseJournal(text, "J");
  ASSERT_TRUE(back.ok()) << back.reason();
  EXPECT_EQ(back->lines, j.lines);  // the line break stays inside its line
  EXPECT_EQ(back->origins, j.origins);
  EXPECT_FALSE(back->confirmed);
  EXPECT_EQ(back->since, 1767200000);
  EXPECT_EQ(back->mac, j.mac);

  // FormatJournal ends its text with a line feed, so the added entries start on a fresh line. The
  // unknown key "drift" is passed over, and the line after it is still read, which makes two.
  StatusOr<txstate::Journal> later = txstate::ParseJournal(
      text +
          "drift 3 rules\nline iptables -A useraccess -s 192.168.1.10 "
          "-j ACCEPT\n",
      "J");
  ASSERT_TRUE(later.ok()) << later.reason();
  EXPECT_EQ(later->lines.size(), 2u);

  // Format 1 has no state key, so confirmed keeps its default of true. The parser takes the MAC
  // "-t" as plain text.
  StatusOr<txstate::Journal> one = txstate::ParseJournal(
      "sysrulesloader journal 1\nboot b\nuser u\naddress a\nmac -t\n"
      "line iptables -A useraccess -s a -j ACCEPT\n",
      "J");
  ASSERT_TRUE(one.ok()) << one.reason();
  EXPECT_EQ(one->format, 1);
  EXPECT_TRUE(one->confirmed);

  // Each text fails at a different check of ParseJournal. "state confirmed" is fine in format 2
  // but an unknown key in format 1, and "a\q" uses an escape that does not exist.
  const struct {
    const char* text;
    const char* reason;
  } refused[] = {
      {"sysrulesloader journal 3\nboot b\n",
       "J is a journal of format 3, newer"},
      {"sysrulesloader journal 1\nstate confirmed\n", "an unknown key"},
      {"garbage\n", "no journal header"},
      {"", "empty"},
      {"sysrulesloader journal 2\nline a\\q\n", "a malformed value"},
      {"sysrulesloader journal 2\nstate maybe\n", "state maybe"},
      {"sysrulesloader journal 2\nsince 12x\n", "since 12x"},
      {"sysrulesloader journal 2\norigin x\n", "an origin before any line"},
  };
  for (const auto& c : refused) {
    StatusOr<txstate::Journal> r = txstate::ParseJournal(c.text, "J");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.reason().find(c.reason), std::string::npos)
        << c.text << ": " << r.reason();
    // rfind from position 0 can match only at the start, so the reason must begin with the path
    // that was passed in.
    EXPECT_EQ(r.reason().rfind("J ", 0), 0u) << r.reason();
  }
}

// The lines a journal may hold: its kind's chains, in their tables, and for
// a user its own address, range or MAC.
TEST(JournalLinesTest, OnlyLinesTheSubjectCouldHaveWritten) {
  using txstate::JournalKind;
  const struct {
    JournalKind kind;
    const char* line;
    const char* why;  // nullptr: taken
  } cases[] = {
      {JournalKind::kUser,
       "iptables -A  useraccess -t filter -p tcp -s 192.168.1.10 -d "
       "10.1.0.0/16 --dport 80 -j DROP",
       nullptr},
      {JournalKind::kUser,
       "iptables -I proxyinput -m iprange --src-range 192.168.1.10 -p tcp "
       "--dport 3128 -j DROP",
       nullptr},
      {JournalKind::kUser,
       "iptables -A authmangle -t mangle -s 192.168.1.10 -j MARK --set-mark  "
       "0x1",
       nullptr},
      {JournalKind::kUser,
       "iptables -A useraccess -s 192.168.1.10 -m mac --mac-source "
       "00:16:3E:0:0:A -j DROP",
       nullptr},
      {JournalKind::kUser, "iptables -A useraccess -s 192.168.1.11 -j DROP",
       "another source than the journal's address"},
      {JournalKind::kUser, "iptables -A useraccess -s 192.168.1.100 -j DROP",
       "another source than the journal's address"},
      {JournalKind::kUser,
       "iptables -A useraccess -s 192.168.1.10 -m mac --mac-source "
       "00:16:3e:00:00:0b -j DROP",
       "another source than the journal's MAC"},
      {JournalKind::kUser, "iptables -A useraccess ! -s 192.168.1.10 -j DROP",
       "a negated source"},
      {JournalKind::kUser, "iptables -A useraccess -d 192.168.1.10 -j DROP",
       "no source of the journal's own"},
      {JournalKind::kUser, "iptables -A fwdpolicy -s 192.168.1.10 -j DROP",
       "not a chain of this journal"},
      {JournalKind::kUser, "iptables -A authmangle -s 192.168.1.10 -j DROP",
       "not a chain of this journal"},  // authmangle is in mangle
      {JournalKind::kUser,
       "iptables -t nat -A useraccess -s 192.168.1.10 -j MASQUERADE",
       "not a chain of this journal"},
      {JournalKind::kUser, "iptables -D useraccess -s 192.168.1.10 -j DROP",
       "adds no rule"},
      {JournalKind::kUser, "iptables -F useraccess", "adds no rule"},
      {JournalKind::kUser, "sh -c reboot", "not an iptables line"},
      {JournalKind::kUser, "iptables -A useraccess -s '192.168.1.10",
       "not an "
       "iptables line"},
      {JournalKind::kStatic,
       "iptables -A  fwdpolicy -t filter -p tcp -j ACCEPT", nullptr},
      {JournalKind::kStatic, "iptables -A useraccess -j ACCEPT",
       "not a chain of this journal"},
      {JournalKind::kMarks,
       "iptables -A  qosdn -t mangle -o eth0 -m mark --mark 1 -j CLASSIFY "
       "--set-class 1:10",
       nullptr},
      {JournalKind::kMarks, "iptables -A qosup -j MARK --set-mark 1",
       "not a chain of this journal"},  // qosup is in mangle
  };
  for (const auto& c : cases) {
    // The same user journal serves all kinds. Its address plays no part for kStatic and kMarks,
    // whose lines need no source.
    Status s = txstate::CheckJournalLines(UserJournal({c.line}), c.kind, "J");
    if (c.why == nullptr) {
      EXPECT_TRUE(s.ok()) << c.line << ": " << s.reason();
    } else {
      // ASSERT ends the test here, so no reason is read from a status that turned out to be ok.
      ASSERT_FALSE(s.ok()) << c.line;
      EXPECT_NE(s.reason().find(c.why), std::string::npos)
          << c.line << ": " << s.reason();
      EXPECT_EQ(s.reason().rfind("J is not a journal", 0), 0u) << s.reason();
    }
  }
}

TEST(JournalNamesTest, KindsAndKeys) {
  EXPECT_EQ(txstate::JournalKindOfName("static"),
            txstate::JournalKind::kStatic);
  EXPECT_EQ(txstate::JournalKindOfName("marks"), txstate::JournalKind::kMarks);
  // Anything but the two fixed names is a user journal; the name's own form is not checked.
  EXPECT_EQ(txstate::JournalKindOfName("user_a_1.2.3.4"),
            txstate::JournalKind::kUser);
  // With an address given, the MAC is not looked at, so even "aa:bb", which is no full MAC, does
  // no harm.
  EXPECT_EQ(txstate::UserKey("1.2.3.4", "aa:bb"), "1.2.3.4");
  // Both ways of having no address, "-t" and "", lead to one key, as do both spellings of the MAC.
  EXPECT_EQ(txstate::UserKey("-t", "0:16:3E:0:0:28"), "mac-00:16:3e:00:00:28");
  EXPECT_EQ(txstate::UserKey("", "00:16:3e:00:00:28"), "mac-00:16:3e:00:00:28");
  // The quote is byte 0x27, so the name part holds "%27", while the dots of the address stay as
  // they are.
  EXPECT_EQ(txstate::UserJournalName("o'brien", "1.2.3.4"),
            "user_o%27brien_1.2.3.4");
}

}  // namespace
