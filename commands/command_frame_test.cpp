#include "commands/command_frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "state/journal.h"
#include "state/locks.h"
#include "tests/support/harness.h"

namespace {

// Which rules (iptables-save form) the leftover check counts as the
// address's own: exactly its source, never a wider or another one.
TEST(SourceIsExactlyTest, Cases) {
  const struct {
    const char* rule;
    const char* address;
    bool ours;
  } cases[] = {
      {"-A useraccess -s 192.168.1.10/32 -j ACCEPT", "192.168.1.10", true},
      {"-A useraccess -s 192.168.1.10 -j ACCEPT", "192.168.1.10", true},
      {"-A proxyinput -p tcp -m iprange --src-range "
       "192.168.1.10-192.168.1.10 -m tcp --dport 3128 -j DROP",
       "192.168.1.10", true},
      {"-A useraccess -m iprange --src-range 10.0.0.1-10.0.0.9 -j ACCEPT",
       "10.0.0.1-10.0.0.9", true},
      {"-A authmangle -s 192.168.1.10/32 -j MARK --set-xmark 0x1/0xffffffff",
       "192.168.1.10", true},
      // Another address, a wider net, a destination, a longer address.
      {"-A useraccess -s 192.168.1.11/32 -j ACCEPT", "192.168.1.10", false},
      {"-A useraccess -s 192.168.1.0/24 -j ACCEPT", "192.168.1.10", false},
      {"-A useraccess -d 192.168.1.10/32 -j ACCEPT", "192.168.1.10", false},
      {"-A useraccess -s 192.168.1.100/32 -j ACCEPT", "192.168.1.10", false},
      {"-A useraccess -m iprange --src-range 10.0.0.1-10.0.0.9 -j ACCEPT",
       "10.0.0.1", false},
      {"-A useraccess -j ACCEPT", "192.168.1.10", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceIsExactly(c.rule, c.address), c.ours)
        << c.rule << " / " << c.address;
  }
}

}  // namespace

// The frame of many commands in a row, with no executor commit: the state
// folder made once, the lock taken and given back each time, and the
// journal rewritten and still readable at the end. (What it costs is
// measured by bench/frame_bench.)
TEST(CommandFrameTest, LockAndJournalAcrossCommands) {
  txtest::GatewayRoot root;
  txtest::ScopedEnv tarvex_root{"TARVEX_ROOT", root.path()};
  txtest::ScopedEnv no_dry_run{"TARVEX_DRY_RUN", std::nullopt};
  txtest::ScopedEnv no_record{"TARVEX_IPBATCH_RECORD", std::nullopt};
  FrameSubject subject;
  subject.lock_name = txstate::AddressLockName("192.168.1.10");
  subject.journal_name = txstate::UserJournalName("user1", "192.168.1.10");
  subject.user = "user1";
  subject.address = "192.168.1.10";
  for (int i = 0; i < 20; ++i) {
    CommandFrame frame(BatchKind::kLoad);
    frame.Open(subject);
    frame.Finish();
  }
  StatusOr<std::optional<txstate::Journal>> journal = txstate::ReadJournalFile(
      txstate::JournalDir() + "/" + subject.journal_name);
  ASSERT_TRUE(journal.ok()) << journal.reason();
  ASSERT_TRUE(journal->has_value());
  EXPECT_EQ((*journal)->user, "user1");
  EXPECT_TRUE((*journal)->confirmed);
}
