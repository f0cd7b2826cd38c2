// Cutting a user's connections, with real traffic: a client namespace with
// two addresses, a gateway namespace with the gateway's chains behind an
// accept of established traffic and a FORWARD policy of DROP, and a server
// namespace. Once purge has removed a user's rules, only the cut of its
// connection tracking entries stops that user's open connection; another
// user's stays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

using txtest::Contains;
using txtest::ProcessResult;
using Lines = std::vector<std::string>;

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A TCP socket of namespace `ns` (it stays there once this thread is back
// in its own namespace).
Fd TcpSocketIn(const txtest::NetNamespace& ns) {
  Fd own(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  Fd there(::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC));
  if (own.get() < 0 || there.get() < 0 ||
      ::setns(there.get(), CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot enter namespace " << ns.name();
    return Fd();
  }
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::setns(own.get(), CLONE_NEWNET) != 0) std::abort();  // never stay
  return socket;
}

sockaddr_in Address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Whether `data` written on `from` arrives on `to` within a second.
bool Passes(const Fd& from, const Fd& to) {
  const char data[] = "ping";
  if (::send(from.get(), data, 4, MSG_NOSIGNAL) != 4) return false;
  pollfd p{to.get(), POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return false;
  char buffer[16];
  return ::recv(to.get(), buffer, sizeof buffer, 0) > 0;
}

class ConnectionsTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    ProcessResult copied = txtest::RunProcess(
        {"cp", "-a", txtest::SourcePath("gateway/example/."), root_.path()});
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    root_.Write("/var/tarvex/mysql/settings", db_->SettingsText(), 0600);
    root_.InstallScript("/usr/bin/tarvexmsg", "exit 0\n");
    root_.InstallScript("/usr/bin/tarvex/l7rule", "exit 0\n");
    db_->Exec(
        "INSERT INTO account VALUES ('user1', 'off', 'off', '1'),"
        " ('user2', 'off', 'off', '1')");
  }
  ProcessResult Txhost(const Lines& args) {
    return txtest::RunTxhost(args, root_, txtest::AppliedRunEnv(), gw_.get());
  }
  void MustRun(const txtest::NetNamespace& ns, const Lines& argv) {
    ProcessResult r = ns.Exec(argv);
    ASSERT_EQ(r.exit_code, 0) << testing::PrintToString(argv) << ": " << r.err;
  }
  void Login(const char* user, const char* ip) {
    ProcessResult r =
        Txhost({"loaduserrules", "-u", user, "-p", ip, "-m", "-t"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // Connects from `ip` of the client to the server and accepts it there.
  void Connect(const char* ip, Fd* client, Fd* served) {
    *client = TcpSocketIn(*client_);
    sockaddr_in source = Address(ip, 0);
    sockaddr_in server = Address("10.77.2.2", 5001);
    timeval limit{3, 0};
    ::setsockopt(client->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::bind(client->get(), reinterpret_cast<sockaddr*>(&source),
                     sizeof source),
              0);
    ASSERT_EQ(::connect(client->get(), reinterpret_cast<sockaddr*>(&server),
                        sizeof server),
              0)
        << "no connection from " << ip << " through the gateway";
    pollfd p{listener_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    *served = Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(served->get(), 0);
  }

  // Links the three namespaces (client 10.77.1.2 and .3, gateway, server
  // 10.77.2.2 listening on port 5001), the gateway forwarding with
  // established traffic accepted first and a FORWARD policy of DROP.
  void BuildNetwork() {
    const std::string c = client_->name(), s = server_->name();
    MustRun(*gw_, {"ip", "link", "add", "c0", "type", "veth", "peer", "name",
                   "eth0", "netns", c});
    MustRun(*gw_, {"ip", "link", "add", "s0", "type", "veth", "peer", "name",
                   "eth0", "netns", s});
    MustRun(*gw_, {"ip", "addr", "add", "10.77.1.1/24", "dev", "c0"});
    MustRun(*gw_, {"ip", "addr", "add", "10.77.2.1/24", "dev", "s0"});
    MustRun(*gw_, {"ip", "link", "set", "c0", "up"});
    MustRun(*gw_, {"ip", "link", "set", "s0", "up"});
    MustRun(*gw_, {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
    MustRun(*client_, {"ip", "addr", "add", "10.77.1.2/24", "dev", "eth0"});
    MustRun(*client_, {"ip", "addr", "add", "10.77.1.3/24", "dev", "eth0"});
    MustRun(*client_,
            {"ip", "link", "set", "eth0", "address", "02:00:00:00:00:28"});
    MustRun(*client_, {"ip", "link", "set", "eth0", "up"});
    MustRun(*client_, {"ip", "route", "add", "default", "via", "10.77.1.1"});
    MustRun(*server_, {"ip", "addr", "add", "10.77.2.2/24", "dev", "eth0"});
    MustRun(*server_, {"ip", "link", "set", "eth0", "up"});
    MustRun(*server_, {"ip", "route", "add", "default", "via", "10.77.2.1"});
    // Established traffic is accepted before the gateway's own chains; what
    // they do not accept is dropped.
    MustRun(*gw_, {"iptables", "-I", "FORWARD", "1", "-m", "conntrack",
                   "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"});
    MustRun(*gw_, {"iptables", "-P", "FORWARD", "DROP"});

    listener_ = TcpSocketIn(*server_);
    sockaddr_in any = Address("10.77.2.2", 5001);
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any),
        0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
  }

  std::unique_ptr<txtest::NetNamespace> client_, gw_, server_;
  Fd listener_;
};

TEST_F(ConnectionsTest, PurgeCutsTheUsersConnectionsAndNoOthers) {
  TX_NETNS_OR_SKIP(client);
  TX_NETNS_OR_SKIP(gw);
  TX_NETNS_OR_SKIP(server);
  client_ = std::move(client);
  gw_ = std::move(gw);
  server_ = std::move(server);
  ASSERT_NO_FATAL_FAILURE(BuildNetwork());

  Login("user1", "10.77.1.2");
  Login("user2", "10.77.1.3");
  Fd c1, s1, c2, s2;
  ASSERT_NO_FATAL_FAILURE(Connect("10.77.1.2", &c1, &s1));
  ASSERT_NO_FATAL_FAILURE(Connect("10.77.1.3", &c2, &s2));
  ASSERT_TRUE(Passes(c1, s1));
  ASSERT_TRUE(Passes(c2, s2));

  // Without the cut, a purge removes the rules and the connection goes on.
  root_.Write("/var/tarvex/sysrulesloader/settings", "CUT_CONNECTIONS=off\n");
  ProcessResult kept = Txhost({"purge", "10.77.1.2"});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_FALSE(Contains(kept.out, "connection(s)")) << kept.out;
  EXPECT_TRUE(Passes(c1, s1));

  root_.Write("/var/tarvex/sysrulesloader/settings", "CUT_CONNECTIONS=on\n");
  Login("user1", "10.77.1.2");
  ProcessResult dry = Txhost({"--dry-run", "purge", "10.77.1.2"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_TRUE(Contains(dry.out, "purge: 10.77.1.2: would cut 1 connection(s)"))
      << dry.out;
  EXPECT_TRUE(Passes(c1, s1));

  ProcessResult cut = Txhost({"purge", "10.77.1.2/32"});
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  EXPECT_TRUE(Contains(cut.out, "purge: 10.77.1.2: cut 1 connection(s)"))
      << cut.out;
  EXPECT_EQ(gw_->ChainRules("filter", "useraccess"),
            Lines{"-A useraccess -s 10.77.1.3/32 -j ACCEPT"});
  EXPECT_FALSE(Passes(c1, s1));
  EXPECT_TRUE(Passes(c2, s2));

  // Nothing left to cut is no failure.
  ProcessResult again = Txhost({"purge", "10.77.1.2"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(Contains(again.out, "purge: 10.77.1.2: cut 0 connection(s)"))
      << again.out;
}

// A logout with CUT_CONNECTIONS on ends the user's open connection once
// its rules are gone, and leaves another user's; a login that takes an
// address over ends the connections the replaced session opened there.
TEST_F(ConnectionsTest, LogoutAndTakeoverCutTheReplacedSessionsConnections) {
  TX_NETNS_OR_SKIP(client);
  TX_NETNS_OR_SKIP(gw);
  TX_NETNS_OR_SKIP(server);
  client_ = std::move(client);
  gw_ = std::move(gw);
  server_ = std::move(server);
  ASSERT_NO_FATAL_FAILURE(BuildNetwork());

  Login("user1", "10.77.1.2");
  Login("user2", "10.77.1.3");
  Fd c1, s1, c2, s2;
  ASSERT_NO_FATAL_FAILURE(Connect("10.77.1.2", &c1, &s1));
  ASSERT_NO_FATAL_FAILURE(Connect("10.77.1.3", &c2, &s2));
  ASSERT_TRUE(Passes(c1, s1));
  ASSERT_TRUE(Passes(c2, s2));

  ProcessResult out =
      Txhost({"unloaduserrules", "-u", "user1", "-p", "10.77.1.2", "-m", "-t"});
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_TRUE(Contains(out.out, "cut connections of 10.77.1.2: 1 deleted\n"))
      << out.out;
  EXPECT_EQ(gw_->ChainRules("filter", "useraccess"),
            Lines{"-A useraccess -s 10.77.1.3/32 -j ACCEPT"});
  EXPECT_FALSE(Passes(c1, s1));
  EXPECT_TRUE(Passes(c2, s2));

  // user1 logs in at user2's address: the entry of user2's connection
  // there is deleted after the commit, and user2's later logout cuts
  // nothing of user1's.
  ProcessResult over =
      Txhost({"loaduserrules", "-u", "user1", "-p", "10.77.1.3", "-m", "-t"});
  ASSERT_EQ(over.exit_code, 0) << over.out << over.err;
  EXPECT_TRUE(Contains(over.out, "cut connections of 10.77.1.3: 1 deleted\n"))
      << over.out << over.err;
  // Its next packet is judged afresh, by user1's rules that now hold the
  // address: the entry of user2's session is what the cut took.
  EXPECT_EQ(gw_->ChainRules("filter", "useraccess"),
            Lines{"-A useraccess -s 10.77.1.3/32 -j ACCEPT"});
  Fd c3, s3;
  ASSERT_NO_FATAL_FAILURE(Connect("10.77.1.3", &c3, &s3));
  ProcessResult replaced =
      Txhost({"unloaduserrules", "-u", "user2", "-p", "10.77.1.3", "-m", "-t"});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.out << replaced.err;
  EXPECT_FALSE(Contains(replaced.out, "cut connections")) << replaced.out;
  EXPECT_TRUE(Passes(c3, s3));
  EXPECT_EQ(gw_->ChainRules("filter", "useraccess"),
            Lines{"-A useraccess -s 10.77.1.3/32 -j ACCEPT"});
}

// The line of `user`'s session in sessions --json output, and a number
// field of it (-1 when missing).
std::string SessionLine(const std::string& json, const std::string& user) {
  for (const std::string& line : txtest::Lines(json)) {
    if (line.rfind("  {\"user\": \"" + user + "\"", 0) == 0) return line;
  }
  return "";
}
long Field(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + name + "\": ([0-9]+)"))) {
    return -1;
  }
  return std::stol(m[1]);
}

// sessions lists a login by address and one by MAC alone, with their rules
// per chain, their l7rule rows and the kernel's counters of their rules
// rising with traffic, then a rule and l7rule rows that no journal holds.
TEST_F(ConnectionsTest, SessionsShowsEachLoginItsCountersAndTheOrphans) {
  TX_NETNS_OR_SKIP(client);
  TX_NETNS_OR_SKIP(gw);
  TX_NETNS_OR_SKIP(server);
  client_ = std::move(client);
  gw_ = std::move(gw);
  server_ = std::move(server);
  ASSERT_NO_FATAL_FAILURE(BuildNetwork());
  db_->Exec(
      "INSERT INTO account VALUES ('dave', 'off', 'off', '1');"
      "INSERT INTO l7rule VALUES ('10.77.1.2', 'ftp', '08:00', '18:00', "
      "'1,2', '1'), ('10.77.9.9', 'ssh', '08:00', '18:00', '1,2', '0')");
  Login("user1", "10.77.1.2");
  ProcessResult dave = Txhost(
      {"loaduserrules", "-u", "dave", "-p", "-t", "-m", "02:00:00:00:00:28"});
  ASSERT_EQ(dave.exit_code, 0) << dave.err;
  MustRun(*gw_,
          {"iptables", "-A", "useraccess", "-s", "10.77.9.9", "-j", "ACCEPT"});

  ProcessResult before = Txhost({"sessions", "--json"});
  ASSERT_EQ(before.exit_code, 0) << before.err;
  const std::string user1 = SessionLine(before.out, "user1");
  const std::string mac = SessionLine(before.out, "dave");
  EXPECT_TRUE(Contains(user1,
                       "\"address\": \"10.77.1.2\", \"mac\": null, \"key\": "
                       "\"user_user1_10.77.1.2\""))
      << before.out;
  EXPECT_TRUE(Contains(user1,
                       "\"this_boot\": true, \"confirmed\": true, "
                       "\"layout\": \"shared\", \"rules\": "
                       "{\"useraccess\": 1, \"proxyinput\": 0, "
                       "\"authmangle\": 0}"))
      << user1;
  EXPECT_EQ(Field(user1, "l7rule"), 1);
  EXPECT_TRUE(
      Contains(mac, "\"address\": null, \"mac\": \"02:00:00:00:00:28\""))
      << before.out;
  EXPECT_TRUE(Contains(mac, "\"l7rule\": null")) << mac;
  EXPECT_EQ(Field(user1, "packets"), 0);
  EXPECT_EQ(Field(mac, "packets"), 0);
  EXPECT_TRUE(Contains(before.out,
                       "\"orphan_rules\": [\n  {\"table\": \"filter\", "
                       "\"chain\": \"useraccess\", \"rule\": \"-A useraccess "
                       "-s 10.77.9.9/32 -j ACCEPT\""))
      << before.out;
  EXPECT_TRUE(Contains(before.out,
                       "\"orphan_l7rule\": [\n  {\"userip\": "
                       "\"10.77.9.9\", \"rows\": 1}],\n "
                       "\"l7rule_error\": null}\n"))
      << before.out;

  // A connection from each: user1's by its address, the other address by
  // dave's MAC.
  Fd c1, s1, c2, s2;
  ASSERT_NO_FATAL_FAILURE(Connect("10.77.1.2", &c1, &s1));
  ASSERT_NO_FATAL_FAILURE(Connect("10.77.1.3", &c2, &s2));
  ProcessResult after = Txhost({"sessions", "--json"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_GT(Field(SessionLine(after.out, "user1"), "packets"), 0) << after.out;
  EXPECT_GT(Field(SessionLine(after.out, "user1"), "bytes"), 0) << after.out;
  EXPECT_GT(Field(SessionLine(after.out, "dave"), "packets"), 0) << after.out;

  ProcessResult text = Txhost({"sessions"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(Contains(text.out,
                       "session dave MAC 02:00:00:00:00:28 (journal "
                       "user_dave_mac-02:00:00:00:00:28, since "))
      << text.out;
  EXPECT_TRUE(Contains(text.out,
                       "orphan rules (no journal holds their "
                       "source: an older version's leftovers or an "
                       "administrator's own rules):\n  filter  -A "
                       "useraccess -s 10.77.9.9/32 -j ACCEPT\n"))
      << text.out;
  EXPECT_TRUE(Contains(text.out,
                       "sessions: 2, orphan rules: 1, orphan l7rule rows: 1\n"))
      << text.out;
}

}  // namespace
