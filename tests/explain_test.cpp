// txhost explain against real packets: a client namespace, the gateway's
// namespace (its chains, a realistic FORWARD and INPUT, the demo policy
// logged in) and a server namespace, joined by veth pairs. For each packet
// of a table, a real TCP connection is tried and its fate compared with
// explain's verdict; the deciding rule and its journal are checked too.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "state/journal.h"
#include "state/origin.h"
#include "state/state_dirs.h"
#include "tests/support/harness.h"

namespace {

using txtest::NetNamespace;
using txtest::ProcessResult;

// A program run in the background in a process group of its own, ended
// (the group: "ip netns exec" may stay the program's parent) on
// destruction. Started() waits for its first line of output.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Background() {
    if (out_ >= 0) close(out_);
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The first line it writes ("" when it ends first).
  std::string FirstLine() {
    std::string line;
    char c;
    while (out_ >= 0 && read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The kernel's time of day now in its own time zone, as minutes since
// midnight (what the time match with --kerneltz reads).
int KernelMinuteOfDay() {
  struct timeval tv;
  struct timezone tz = {0, 0};
  syscall(SYS_gettimeofday, &tv, &tz);
  long long local = tv.tv_sec - 60LL * tz.tz_minuteswest;
  return static_cast<int>((local % 86400 + 86400) % 86400 / 60);
}

std::string HourMinute(int minute) {
  auto two = [](int n) {
    return std::string(1, char('0' + n / 10)) + char('0' + n % 10);
  };
  return two(minute / 60) + ":" + two(minute % 60);
}

// The value after "key": in `json`, from `from` on: a string without its
// quotes, or "null".
std::string Field(const std::string& json, const std::string& key,
                  size_t from = 0) {
  size_t at = json.find("\"" + key + "\": ", from);
  if (at == std::string::npos) return "(missing)";
  at += key.size() + 4;
  if (json.compare(at, 4, "null") == 0) return "null";
  if (json[at] != '"') return "(not a string)";
  size_t end = json.find('"', at + 1);
  return json.substr(at + 1, end - at - 1);
}

void MustRun(const ProcessResult& r, const std::string& what) {
  ASSERT_EQ(r.exit_code, 0) << what << ": " << r.err << r.out;
}

class ExplainTest : public ::testing::Test {
 protected:
  static constexpr char kCarolMac[] = "00:16:3e:00:00:1e";
  static constexpr char kOtherMac[] = "00:16:3e:00:00:99";

  // Wires client -- gateway -- server: the LAN 192.168.1.0/24 and
  // 192.168.10.0/24 on the gateway's eth0, the server's addresses behind
  // its eth1 (the names the demo's traffic classes use).
  void Wire() {
    const std::string& gw = gw_->name();
    MustRun(gw_->Exec({"ip", "link", "add", "eth0", "type", "veth", "peer",
                       "name", "lan0", "netns", client_->name()}),
            "veth to the client");
    MustRun(gw_->Exec({"ip", "link", "add", "eth1", "type", "veth", "peer",
                       "name", "wan0", "netns", server_->name()}),
            "veth to the server");
    const std::vector<std::vector<std::string>> gateway = {
        {"ip", "addr", "add", "192.168.1.1/24", "dev", "eth0"},
        {"ip", "addr", "add", "192.168.10.1/24", "dev", "eth0"},
        {"ip", "addr", "add", "172.31.0.1/30", "dev", "eth1"},
        {"ip", "link", "set", "eth0", "up"},
        {"ip", "link", "set", "eth1", "up"},
        {"ip", "route", "add", "default", "via", "172.31.0.2"},
        {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
    };
    for (const auto& argv : gateway) MustRun(gw_->Exec(argv), gw);
    std::vector<std::vector<std::string>> client = {
        {"ip", "link", "set", "lan0", "address", kCarolMac},
        {"ip", "link", "set", "lan0", "up"},
    };
    for (const char* a :
         {"192.168.1.10/24", "192.168.1.20/24", "192.168.1.30/24",
          "192.168.1.40/24", "192.168.1.60/24", "192.168.10.5/24"}) {
      client.push_back({"ip", "addr", "add", a, "dev", "lan0"});
    }
    client.push_back({"ip", "route", "add", "default", "via", "192.168.1.1"});
    for (const auto& argv : client) MustRun(client_->Exec(argv), "client");
    std::vector<std::vector<std::string>> server = {
        {"ip", "addr", "add", "172.31.0.2/30", "dev", "wan0"},
        {"ip", "link", "set", "wan0", "up"},
        {"ip", "route", "add", "default", "via", "172.31.0.1"},
    };
    for (const char* a : {"93.184.216.34/32", "172.16.5.5/32", "10.1.1.1/32",
                          "198.51.100.7/32"}) {
      server.push_back({"ip", "addr", "add", a, "dev", "lo"});
    }
    for (const auto& argv : server) MustRun(server_->Exec(argv), "server");
  }

  // A gateway's FORWARD and INPUT around its chains: established traffic
  // first, the chains, then DROP.
  void RealisticHooks() {
    const std::vector<std::vector<std::string>> rules = {
        {"-I", "FORWARD", "1", "-m", "conntrack", "--ctstate",
         "RELATED,ESTABLISHED", "-j", "ACCEPT"},
        {"-A", "FORWARD", "-j", "DROP"},
        {"-I", "INPUT", "1", "-m", "conntrack", "--ctstate",
         "RELATED,ESTABLISHED", "-j", "ACCEPT"},
        {"-I", "INPUT", "2", "-i", "lo", "-j", "ACCEPT"},
        {"-A", "INPUT", "-j", "DROP"},
    };
    for (const auto& r : rules) {
      std::vector<std::string> argv = {"iptables", "-w"};
      argv.insert(argv.end(), r.begin(), r.end());
      MustRun(gw_->Exec(argv), "iptables in the gateway");
    }
  }

  // The demo policy, and gina at 192.168.1.60: web allowed in a window
  // around now, mail allowed in a window away from now.
  void Policy() {
    db_->Exec(txtest::ReadFile(txtest::SourcePath("sql/demo.sql")));
    int now = KernelMinuteOfDay();
    std::string inside = HourMinute(std::max(0, now - 60)) + "-" +
                         HourMinute(std::min(23 * 60 + 59, now + 60));
    std::string outside = now < 12 * 60 ? "18:00-23:00" : "01:00-06:00";
    db_->Exec(
        "INSERT INTO account VALUES ('gina', 'on', 'off', '1');"
        "INSERT INTO time_segment VALUES ('t-in', 'nowwin', '" +
        inside + "', '0,1,2,3,4,5,6'), ('t-out', 'awaywin', '" + outside +
        "', '0,1,2,3,4,5,6');"
        "INSERT INTO user_policy (user, service, time, action) VALUES "
        "('gina', 'web', 'nowwin', 'ACCEPT'), "
        "('gina', 'mail', 'awaywin', 'ACCEPT')");
    // Near midnight the window around now would end before the test.
    near_midnight_ = now < 2 || now > 23 * 60 + 56;
  }

  void Login() {
    ASSERT_EQ(
        txtest::RunProcess(
            {"cp", "-R", txtest::SourcePath("gateway/demo/."), root_.path()})
            .exit_code,
        0);
    root_.Write("/var/tarvex/userconf/.keep", "");
    root_.InstallScript("/usr/bin/tarvexmsg", "exit 0\n");
    root_.InstallScript("/usr/bin/tarvex/l7rule", "exit 0\n");
    db_->WriteSettings(root_);
    const std::vector<std::vector<std::string>> commands = {
        {"loadstaticrules"},
        {"loadmarkrules"},
        {"loaduserrules", "-u", "alice", "-p", "192.168.1.10", "-m",
         "00:16:3e:00:00:0a"},
        {"loaduserrules", "-u", "bob", "-p", "192.168.1.20", "-m",
         "00:16:3e:00:00:14"},
        {"loaduserrules", "-u", "carol", "-p", "192.168.1.30", "-m", kCarolMac},
        {"loaduserrules", "-u", "dave", "-p", "192.168.1.40", "-m",
         "00:16:3e:00:00:28"},
        {"loaduserrules", "-u", "gina", "-p", "192.168.1.60", "-m", "-t"},
    };
    for (const auto& c : commands) {
      ProcessResult r = txtest::RunTxhost(c, root_, {}, gw_.get());
      ASSERT_EQ(r.exit_code, 0)
          << c[0] << " " << (c.size() > 2 ? c[2] : "") << ": " << r.err;
    }
  }

  // "connected" -> ACCEPT, "timeout" -> DROP, anything else as it is.
  std::string RealFate(const std::string& from, const std::string& to,
                       int port) {
    ProcessResult r = client_->Exec(
        {TX_NET_PROBE, "connect", from, to, std::to_string(port), "1500"});
    std::string said = r.out.substr(0, r.out.find('\n'));
    if (said == "connected") return "ACCEPT";
    if (said == "timeout") return "DROP";
    return said + r.err;
  }

  // Every policy row that `origin` (explain's JSON of an origin) names is
  // a row of the policy database (the proxy and the match file are none).
  void ExpectRowsOfThePolicy(const std::string& origin,
                             const std::string& what) {
    static const std::regex kRow(
        "\\{\"table\": \"([A-Za-z0-9_]+)\", \"key\": \"([A-Za-z0-9_]+)\", "
        "\"value\": \"([^\"]*)\"");
    for (std::sregex_iterator it(origin.begin(), origin.end(), kRow), end;
         it != end; ++it) {
      const std::string table = (*it)[1], key = (*it)[2], value = (*it)[3];
      if (table == "proxy" || table == "match_file") continue;
      auto rows = db_->Query("SELECT COUNT(*) FROM `" + table + "` WHERE `" +
                             key + "` = '" + value + "'");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_NE(rows[0][0].value_or("0"), "0")
          << what << ": no row " << table << " " << key << "=" << value;
    }
  }

  // Every line of every journal of the state folder keeps an origin that
  // reads as policy rows.
  void ExpectEveryJournalLineHasAnOrigin() {
    const std::string dir =
        root_.Path(std::string(txstate::kStateDir) + "/journal");
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    ASSERT_TRUE(d) << dir;
    int journals = 0;
    while (dirent* e = readdir(d.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." ||
          (name != "static" && name != "marks" &&
           name.rfind("user_", 0) != 0)) {
        continue;
      }
      auto read = txstate::ReadJournalFile(dir + "/" + name);
      ASSERT_TRUE(read.ok()) << read.status().reason();
      ASSERT_TRUE(read->has_value()) << name;
      const txstate::Journal& j = **read;
      ++journals;
      ASSERT_EQ(j.origins.size(), j.lines.size()) << name;
      for (size_t i = 0; i < j.lines.size(); ++i) {
        auto rows = txstate::ParseOrigin(j.origins[i]);
        ASSERT_TRUE(rows.has_value()) << name << ": " << j.origins[i];
        EXPECT_FALSE(rows->empty()) << name << ": " << j.lines[i];
        if (rows->empty()) continue;
        const std::string first = rows->front().table;
        if (name == "static") {
          EXPECT_EQ(first, "ip_filter") << j.lines[i];
        } else if (name == "marks") {
          EXPECT_EQ(first, "match_file") << j.lines[i];
        }
      }
    }
    EXPECT_EQ(journals, 7);  // static, marks and five users
  }

  void UseMac(const std::string& mac) {
    MustRun(client_->Exec({"ip", "link", "set", "lan0", "address", mac}),
            "client MAC");
    // The gateway answers the new MAC, not the one it learned before.
    MustRun(gw_->Exec({"ip", "neigh", "flush", "dev", "eth0"}), "neighbours");
  }

  txtest::GatewayRoot root_;
  std::unique_ptr<txtest::TestDatabase> db_;
  std::unique_ptr<NetNamespace> gw_, client_, server_;
  bool near_midnight_ = false;
};

TEST_F(ExplainTest, RealPacketsAgreeWithTheVerdict) {
  std::string why;
  db_ = txtest::TestDatabase::Create(&why);
  if (!db_) {
    if (txtest::Required("TX_REQUIRE_DB")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  gw_ = NetNamespace::Create(&why);
  if (gw_) client_ = NetNamespace::Create(&why);
  if (client_) server_ = NetNamespace::Create(&why);
  if (!server_) {
    if (txtest::Required("TX_REQUIRE_NETNS")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  ASSERT_NO_FATAL_FAILURE(Wire());
  ASSERT_NO_FATAL_FAILURE(RealisticHooks());
  ASSERT_NO_FATAL_FAILURE(Policy());
  ASSERT_NO_FATAL_FAILURE(Login());
  Background servers({"ip", "netns", "exec", server_->name(), TX_NET_PROBE,
                      "listen", "80", "22", "25", "53"});
  ASSERT_EQ(servers.FirstLine(), "ready");
  Background proxies(
      {"ip", "netns", "exec", gw_->name(), TX_NET_PROBE, "listen", "3128"});
  ASSERT_EQ(proxies.FirstLine(), "ready");

  struct Case {
    const char* what;
    const char* from;
    const char* mac;  // the client's MAC for the packet
    const char* to;
    int port;
    const char* verdict;  // "" where the demo's own time windows decide
    const char* decided;  // "table chain" of the deciding rule, or
                          // "policy"; "" as for verdict
    const char* origin;   // origin kind and user ("user dave")
  } cases[] = {
      {"allowed by a user rule", "192.168.1.40", kCarolMac, "93.184.216.34", 80,
       "ACCEPT", "filter useraccess", "user dave"},
      {"dropped by the static filter", "192.168.1.40", kCarolMac, "10.1.1.1",
       53, "DROP", "filter fwdpolicy", "static"},
      {"allowed by the static filter", "192.168.10.5", kCarolMac,
       "93.184.216.34", 22, "ACCEPT", "filter fwdpolicy", "static"},
      {"no rule of the user: the gateway's DROP", "192.168.1.10", kCarolMac,
       "93.184.216.34", 22, "DROP", "filter FORWARD", "gateway"},
      {"alice's web in or out of work time", "192.168.1.10", kCarolMac,
       "93.184.216.34", 80, "", "", ""},
      {"alice's mail in or out of its windows", "192.168.1.10", kCarolMac,
       "172.16.5.5", 25, "", "", ""},
      {"inside a window around now", "192.168.1.60", kCarolMac, "93.184.216.34",
       80, "ACCEPT", "filter useraccess", "user gina"},
      {"outside a window away from now", "192.168.1.60", kCarolMac,
       "172.16.5.5", 25, "DROP", "filter FORWARD", "gateway"},
      {"a proxy port opened", "192.168.1.20", kCarolMac, "192.168.1.1", 3128,
       "ACCEPT", "filter proxyinput", "proxy bob"},
      {"a proxy port blocked", "192.168.1.10", kCarolMac, "192.168.1.1", 3128,
       "DROP", "filter proxyinput", "proxy alice"},
      {"a proxy port by the bound MAC", "192.168.1.30", kCarolMac,
       "192.168.1.1", 3128, "ACCEPT", "filter proxyinput", "proxy carol"},
      {"a proxy port from another MAC", "192.168.1.30", kOtherMac,
       "192.168.1.1", 3128, "DROP", "filter INPUT", "gateway"},
  };
  ASSERT_NO_FATAL_FAILURE(ExpectEveryJournalLineHasAnOrigin());
  std::string mac = kCarolMac;
  for (const Case& c : cases) {
    if (near_midnight_ && std::string(c.from) == "192.168.1.60") continue;
    if (c.mac != mac) {
      UseMac(c.mac);
      mac = c.mac;
    }
    std::string what = std::string(c.what) + ": " + c.from + " -> " + c.to +
                       ":" + std::to_string(c.port);
    ProcessResult explained =
        txtest::RunTxhost({"explain", "--from", c.from, "--mac", c.mac, "--to",
                           c.to, "--dport", std::to_string(c.port), "--json"},
                          root_, {}, gw_.get());
    ASSERT_EQ(explained.exit_code, 0) << what << "\n"
                                      << explained.err << explained.out;
    const std::string& json = explained.out;
    std::string verdict = Field(json, "verdict");
    EXPECT_EQ(RealFate(c.from, c.to, c.port), verdict) << what << "\n" << json;
    if (*c.verdict == '\0') continue;
    EXPECT_EQ(verdict, c.verdict) << what << "\n" << json;
    size_t decided = json.find("\"decided_by\": ");
    std::string decider = Field(json, "decided_by") == "null"
                              ? "policy"
                              : Field(json, "table", decided) + " " +
                                    Field(json, "chain", decided);
    EXPECT_EQ(decider, c.decided) << what << "\n" << json;
    std::string kind = Field(json, "kind");
    std::string user = Field(json, "user");
    EXPECT_EQ(user == "null" ? kind : kind + " " + user, c.origin)
        << what << "\n"
        << json;
    // The policy rows the deciding rule was built from, as its journal
    // line recorded them.
    const size_t from = json.find(", \"origin\": ");
    const std::string origin =
        json.substr(from, json.find(", \"mark\": ", from) - from);
    auto names = [&origin](const std::string& table, const std::string& key) {
      return txtest::Contains(
          origin, "{\"table\": \"" + table + "\", \"key\": \"" + key + "\"");
    };
    if (kind == "user") {
      EXPECT_TRUE(txtest::Contains(origin, "\"user\": \"" + user + "\", "))
          << what << "\n"
          << origin;
      if (user == "dave") {
        // Not monitored: his account alone decides his one accept rule.
        EXPECT_TRUE(names("account", "login")) << what << "\n" << origin;
      } else {
        EXPECT_TRUE(names("user_policy", "id")) << what << "\n" << origin;
        EXPECT_TRUE(names("service_policy", "vid")) << what << "\n" << origin;
        EXPECT_TRUE(names("time_segment", "tname")) << what << "\n" << origin;
      }
    } else if (kind == "static") {
      EXPECT_TRUE(names("ip_filter", "fid")) << what << "\n" << origin;
    } else if (kind == "proxy") {
      EXPECT_TRUE(names("proxy", "name")) << what << "\n" << origin;
    } else {
      EXPECT_TRUE(txtest::Contains(origin, "\"rows\": []")) << origin;
    }
    ExpectRowsOfThePolicy(origin, what);
    if (std::string(c.what) == "a proxy port blocked") {
      // alice's web is dropped by policy: the port_segment entry of port 80.
      EXPECT_TRUE(names("port_segment", "pid")) << origin;
      EXPECT_TRUE(txtest::Contains(origin, "\"blocked_port\": \"80\""))
          << origin;
    }
  }
}

TEST_F(ExplainTest, ALookupThatFailsStopsAndSaysSo) {
  TX_NETNS_OR_SKIP(ns);
  // The namespace has no route back to the client: --in cannot be found.
  ProcessResult r = txtest::RunTxhost(
      {"explain", "--from", "192.168.1.10", "--to", "93.184.216.34"}, root_, {},
      ns.get());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(txtest::Contains(r.err, "no way back to 192.168.1.10")) << r.err;
  EXPECT_TRUE(txtest::Contains(r.err, "--in IF")) << r.err;
  // With --in given, the route to the server is missing.
  r = txtest::RunTxhost({"explain", "--from", "192.168.1.10", "--to",
                         "93.184.216.34", "--in", "lo", "--json"},
                        root_, {}, ns.get());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(Field(r.out, "verdict"), "null") << r.out;
  EXPECT_EQ(Field(r.out, "match"), "routing") << r.out;
  EXPECT_TRUE(txtest::Contains(Field(r.out, "reason"), "--out IF")) << r.out;
  // What is not a request is refused before anything is read.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{
           {"explain", "--to", "10.0.0.1"},
           {"explain", "--from", "10.0.0.300", "--to", "10.0.0.1"},
           {"explain", "--from", "10.0.0.3", "--to", "10.0.0.1", "--proto",
            "icmp", "--dport", "8"},
           {"explain", "--from", "10.0.0.3", "--to", "10.0.0.1", "--at",
            "2026-02-30 10:00"},
           {"explain", "--from", "10.0.0.3", "--to", "10.0.0.1", "--in", "a/b"},
       }) {
    r = txtest::RunTxhost(bad, root_, {}, ns.get());
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(bad);
    EXPECT_TRUE(txtest::Contains(r.err, "usage: txhost explain")) << r.err;
  }
}

}  // namespace
