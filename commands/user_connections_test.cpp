// The cut of a user's connections, in a namespace of the test's own that
// this thread enters (never the machine's own table): loopback connections
// from two addresses, one cut, the other kept.
#include "commands/user_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plugin/connections.h"
#include "tests/support/harness.h"

namespace {

// Owns a descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// This thread inside `ns` while alive; back in its own namespace after.
class InNamespace {
 public:
  explicit InNamespace(const txtest::NetNamespace& ns)
      : own_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    Fd there(::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC));
    entered_ =
        own_.fd >= 0 && there.fd >= 0 && ::setns(there.fd, CLONE_NEWNET) == 0;
  }
  ~InNamespace() {
    if (entered_ && ::setns(own_.fd, CLONE_NEWNET) != 0) std::abort();
  }
  bool entered() const { return entered_; }

 private:
  Fd own_;
  bool entered_ = false;
};

sockaddr_in Address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int Matching(const char* text) {
  StatusOr<CutResult> counted =
      CutConnections(ParseAddressSpan(text).value(), true);
  EXPECT_TRUE(counted.ok()) << counted.reason();
  return counted.ok() ? counted->matched : -1;
}

TEST(CutUserConnectionsTest, DeletesTheAddressesEntriesOnly) {
  TX_NETNS_OR_SKIP(ns);
  // A rule that uses connection tracking makes the namespace track.
  ASSERT_EQ(ns->Exec({"iptables", "-A", "INPUT", "-m", "conntrack", "--ctstate",
                      "NEW,ESTABLISHED", "-j", "ACCEPT"})
                .exit_code,
            0);
  txtest::ScopedEnv dry("TARVEX_DRY_RUN", std::nullopt);
  txtest::ScopedEnv record("TARVEX_IPBATCH_RECORD", std::nullopt);
  InNamespace inside(*ns);
  ASSERT_TRUE(inside.entered());

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in server = Address("127.0.0.1", 5002);
  ASSERT_EQ(
      ::bind(listener.fd, reinterpret_cast<sockaddr*>(&server), sizeof server),
      0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  Fd a(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Fd b(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (auto [fd, ip] : {std::pair{a.fd, "127.0.0.2"}, {b.fd, "127.0.0.3"}}) {
    sockaddr_in source = Address(ip, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source),
              0);
    ASSERT_EQ(
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  }
  ASSERT_EQ(Matching("127.0.0.2"), 1);
  ASSERT_EQ(Matching("127.0.0.2-127.0.0.3"), 2);

  txstate::OwnSettings on;
  on.cut_connections = true;
  std::string out = txtest::Stdout([&] {
    Status cut = CutUserConnections("127.0.0.2", on);
    EXPECT_TRUE(cut.ok()) << cut.reason();
  });
  EXPECT_EQ(out, "cut connections of 127.0.0.2: 1 deleted\n");
  EXPECT_EQ(Matching("127.0.0.2"), 0);
  EXPECT_EQ(Matching("127.0.0.3"), 1);

  // Nothing left is no failure; a MAC-only login and the setting off cut
  // nothing.
  out = txtest::Stdout([&] {
    EXPECT_TRUE(CutUserConnections("127.0.0.2", on).ok());
    EXPECT_TRUE(CutUserConnections("-t", on).ok());
    EXPECT_TRUE(CutUserConnections("127.0.0.3", txstate::OwnSettings()).ok());
  });
  EXPECT_EQ(out,
            "cut connections of 127.0.0.2: 0 deleted\n"
            "cut connections: none for a login by MAC alone\n");
  EXPECT_EQ(Matching("127.0.0.3"), 1);
}

}  // namespace
