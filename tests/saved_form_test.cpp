// The canonical form of a rule (lines/canonical.h) against real netfilter:
// every rule form the loaders write, applied by the host's executor in a
// namespace of the test's own, is listed by iptables-save exactly as its
// canonical form says, and its delete line takes exactly that rule away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "lines/canonical.h"
#include "tests/support/harness.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

using txtest::ProcessResult;
using Lines = std::vector<std::string>;

// The worked examples of the rule loaders, as the loaders write them.
const char* const kWorkedExamples[] = {
    // rule composition
    "iptables -A  fwdpolicy -t filter -p tcp -s 192.168.1.10 -m iprange  "
    "--dst-range 10.0.0.1-10.0.0.20 -m multiport --dports 80,443 -j ACCEPT",
    "iptables -A  fwdpolicy -t filter -p udp -s 192.168.1.10 -m iprange  "
    "--dst-range 10.0.0.1-10.0.0.20 -m multiport --dports 8000:8080 -j ACCEPT",
    "iptables -A  authmangle -t mangle -s 192.168.1.5 -j MARK --set-mark 0x1",
    // the user's login and logout rules
    "iptables -A  useraccess -s 192.168.1.10 -j ACCEPT",
    "iptables -A useraccess -m iprange --src-range 192.168.1.100-192.168.1.120 "
    "-j ACCEPT",
    "iptables -A authmangle -t mangle -s 192.168.1.10 -j MARK --set-mark  0x1",
    "iptables -A authmangle -t mangle -m iprange --src-range "
    "192.168.1.100-192.168.1.120 -j MARK --set-mark  0x1",
    // the user loader's service rule
    "iptables -A  useraccess -t filter -p tcp -s 192.168.1.10 -d 10.1.0.0/16 "
    "--dport 80 -m time --timestart 08:00 --timestop 18:00 --days "
    "Mon,Tue,Wed,Thu,Fri -m mac --mac-source 00:11:22:33:44:55 -j DROP",
    // the static filter, with its log rule
    "iptables -A  fwdpolicy -t filter -p tcp -s 192.168.10.0/24 -d 10.1.1.1 "
    "--dport 80 -j DROP",
    "iptables -A  fwdpolicy -t filter -p tcp -s 192.168.10.0/24 -d 10.1.1.1 "
    "--dport 80 -j LOG --log-level debug --log-prefix \"TARVEX\" "
    "--log-tcp-options --log-ip-options",
    "iptables -A  fwdpolicy -t filter -p tcp -s 192.168.1.5 -d ! 10.0.0.0/8 "
    "--dport http-alt -j DROP",
    "iptables -A  fwdpolicy -t filter -p tcp -d 10.1.1.9 -m multiport "
    "--dports 80,http-alt,8000:8010 -j LOG --log-level 4 --log-prefix "
    "\"TX drop\" --log-ip-options",
    // the traffic classes
    "iptables -A  qosup -t mangle -o eth1 -m mark --mark 1 -j CLASSIFY "
    "--set-class 1:10",
    "iptables -A  qosdn -t mangle -o eth0 -m mark --mark 1 -j CLASSIFY "
    "--set-class 1:10",
    // the proxy ports
    "iptables -I proxyinput -m iprange --src-range 192.168.1.20 -p tcp "
    "--dport 8110 -j DROP",
    "iptables -I proxyinput -s 192.168.1.20 -p tcp --dport 8110 -j ACCEPT",
    "iptables -I proxyinput -m mac --mac-source 00:16:3E:00:00:0A -p tcp "
    "--dport 3128 -j ACCEPT",
};

class SavedFormTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    ASSERT_EQ(
        txtest::RunProcess(
            {"cp", "-R", txtest::SourcePath("gateway/demo/."), root_.path()})
            .exit_code,
        0);
    root_.Write("/var/tarvex/userconf/.keep", "");
    bin_ = root_.Path("/stubbin");
    calls_ = root_.Path("/calls");
    record_ = root_.Path("/record");
    txtest::InstallCommandStubs(root_, bin_, calls_);
  }

  // Every line the demo's loads and logins queue, in record mode.
  Lines DemoLines() {
    db_->Exec(txtest::ReadFile(txtest::SourcePath("sql/demo.sql")));
    const std::vector<std::pair<const char*, Lines>> steps = {
        {"off", {"loadstaticrules"}},
        {"off", {"loadmarkrules"}},
        {"off",
         {"loaduserrules", "-u", "alice", "-p", "192.168.1.10", "-m",
          "00:16:3e:00:00:0a"}},
        {"off",
         {"loaduserrules", "-u", "bob", "-p", "192.168.1.20", "-m",
          "00:16:3e:00:00:14"}},
        {"off",
         {"loaduserrules", "-u", "carol", "-p", "192.168.1.30", "-m",
          "00:16:3E:00:00:1E"}},
        {"off",
         {"loaduserrules", "-u", "dave", "-p", "192.168.1.40", "-m", "-t"}},
        {"off",
         {"loaduserrules", "-u", "erin", "-p", "192.168.1.100-192.168.1.120",
          "-m", "-t"}},
        {"on",
         {"loaduserrules", "-u", "frank", "-p", "192.168.1.50", "-m",
          "00:16:3e:00:00:32"}},
    };
    Lines lines;
    for (const auto& [auth, command] : steps) {
      root_.Write("/var/tarvex/pf/settings", std::string("ENABLE=") + auth);
      std::remove(record_.c_str());
      ProcessResult r = txtest::RunTxhost(command, root_,
                                          txtest::RecordRunEnv(record_, bin_));
      EXPECT_EQ(r.exit_code, 0) << command[0] << "\n" << r.err;
      for (const std::string& line : txtest::RecordedLines(record_)) {
        if (line != "commit") lines.push_back(line);
      }
    }
    return lines;
  }

  std::string bin_;
  std::string calls_;
  std::string record_;
};

ProcessResult Apply(const txtest::NetNamespace& ns, const std::string& line) {
  return ns.Exec({TX_IPBATCH_DRIVER}, txtest::AppliedRunEnv(),
                 line + "\ncommit\n");
}

TEST_F(SavedFormTest, EveryFormTheLoadersWriteIsListedAsItsCanonicalForm) {
  TX_NETNS_OR_SKIP(ns);
  Lines lines = DemoLines();
  ASSERT_GT(lines.size(), 40u);  // the demo did its work
  lines.insert(lines.end(), std::begin(kWorkedExamples),
               std::end(kWorkedExamples));
  std::set<std::string> forms;  // each canonical form once
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::optional<txlines::CanonicalRule> rule = txlines::Canonical(line);
    ASSERT_TRUE(rule.has_value()) << "a form the normaliser does not know";
    if (!forms.insert(rule->table + " " + rule->text).second) continue;
    ASSERT_EQ(ns->ChainRules(rule->table, rule->chain), Lines{});

    ProcessResult r = Apply(*ns, line);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ns->ChainRules(rule->table, rule->chain), Lines{rule->text});

    // The delete line of the rule has the same form and takes it away.
    std::string remove = line;
    size_t command = remove.find(" -A ");
    if (command == std::string::npos) command = remove.find(" -I ");
    ASSERT_NE(command, std::string::npos);
    remove.replace(command, 4, " -D ");
    std::optional<txlines::CanonicalRule> inverse = txlines::Canonical(remove);
    ASSERT_TRUE(inverse.has_value());
    EXPECT_EQ(inverse->text, rule->text);
    r = Apply(*ns, remove);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // not "already absent"
    EXPECT_EQ(ns->ChainRules(rule->table, rule->chain), Lines{});
  }
  EXPECT_GT(forms.size(), 30u);
}

}  // namespace
