// The comparison of journals with the chains, and the lines that repair
// one journal.
#include "txhost/drift.h"

#include <gtest/gtest.h>

namespace txops {
namespace {

using Lines = std::vector<std::string>;

NamedJournal Journal(const char* name, bool confirmed, Lines lines) {
  NamedJournal j;
  j.name = name;
  j.journal.user = "alice";
  j.journal.address = "10.0.0.1";
  j.journal.confirmed = confirmed;
  j.journal.lines = std::move(lines);
  return j;
}

const char kAccept[] = "iptables -A useraccess -s 10.0.0.1 -j ACCEPT";
const char kProxy[] =
    "iptables -I proxyinput -s 10.0.0.1 -p tcp --dport 3128 -j ACCEPT";
const char kMark[] =
    "iptables -t mangle -A authmangle -s 10.0.0.1 -j MARK --set-mark 1";

TEST(CompareWithJournalsTest, CanonicalFormsAsMultisets) {
  const ChainListing listing = {
      {"filter",
       {"-A useraccess -s 10.0.0.1/32 -j ACCEPT",
        "-A useraccess -s 10.0.0.1/32 -j ACCEPT",
        "-A fwdpolicy -s 10.5.0.0/16 -j DROP"}},
      {"mangle", {}},
  };
  // The same rule twice in the journal and in the chain: both stand. The
  // mangle line is missing; the fwdpolicy rule no journal lists.
  const Drift drift = CompareWithJournals(
      listing, {Journal("user_alice_10.0.0.1", true,
                        {kAccept, kAccept, kMark, "iptables -N userchain"})});
  ASSERT_EQ(drift.journals.size(), 1u);
  EXPECT_EQ(drift.journals[0].present, (Lines{kAccept, kAccept}));
  EXPECT_EQ(drift.journals[0].missing, Lines{kMark});
  EXPECT_TRUE(drift.journals[0].unknown.empty());
  ASSERT_EQ(drift.orphans.size(), 1u);
  EXPECT_EQ(drift.orphans[0].rule, "-A fwdpolicy -s 10.5.0.0/16 -j DROP");
  EXPECT_FALSE(drift.orphans[0].user_chain);

  // A rule listed once answers one line only: the second is missing and
  // the first journal's is not an orphan.
  const Drift twice = CompareWithJournals(
      {{"filter", {"-A useraccess -s 10.0.0.1/32 -j ACCEPT"}}},
      {Journal("a", true, {kAccept}), Journal("b", true, {kAccept})});
  EXPECT_EQ(twice.journals[0].present, Lines{kAccept});
  EXPECT_EQ(twice.journals[1].missing, Lines{kAccept});
  EXPECT_TRUE(twice.orphans.empty());
}

TEST(CompareWithJournalsTest, UnconfirmedAbsenceIsNoDriftAndUnknownIsTold) {
  const Drift drift = CompareWithJournals(
      {{"filter", {}}},
      {Journal("a", false, {kAccept}),
       Journal("b", true, {"iptables -A useraccess -s 10.0.0.1 -m foo -j X"})});
  EXPECT_TRUE(drift.journals[0].missing.empty());
  EXPECT_EQ(drift.journals[0].absent, Lines{kAccept});
  EXPECT_EQ(drift.journals[1].unknown.size(), 1u);
  EXPECT_TRUE(drift.journals[1].missing.empty());
}

TEST(RepairLinesTest, TakesBackAndReaddsInJournalOrderWhereLinesAreMissing) {
  JournalDrift drift;
  drift.present = {kAccept, kMark};
  drift.missing = {kProxy};
  const NamedJournal j = Journal("a", true, {kAccept, kProxy, kMark});
  const auto lines = RepairLines(j.journal, drift);
  // Only the filter table lacks a line: mangle stays as it is.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.at("filter"),
            (Lines{"-D useraccess -s 10.0.0.1/32 -j ACCEPT",
                   "-A useraccess -s 10.0.0.1/32 -j ACCEPT",
                   "-I proxyinput -s 10.0.0.1/32 -p tcp -m tcp --dport 3128 "
                   "-j ACCEPT"}));

  // An unconfirmed journal: its present lines are taken back, nothing is
  // re-added.
  const NamedJournal ahead = Journal("a", false, {kAccept, kProxy, kMark});
  JournalDrift seen;
  seen.present = {kAccept, kMark};
  seen.absent = {kProxy};
  const auto back = RepairLines(ahead.journal, seen);
  EXPECT_EQ(back.at("filter"), Lines{"-D useraccess -s 10.0.0.1/32 -j ACCEPT"});
  EXPECT_EQ(back.at("mangle"),
            Lines{"-D authmangle -s 10.0.0.1/32 -j MARK --set-xmark "
                  "0x1/0xffffffff"});
}

}  // namespace
}  // namespace txops
