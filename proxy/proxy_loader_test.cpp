#include "proxy/proxy_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/batch.h"
#include "plugin/exception.h"
#include "plugin/run_program.h"
#include "proxy/proxies.h"
#include "proxy/proxy_command.h"
#include "tests/support/harness.h"
#include "tests/support/loader_testing.h"
#include "tests/support/policy_db_test.h"

namespace {

using txtest::GatewayRoot;
using txtest::ScopedEnv;

// The set flags of `loader` as "80 1863 ..." in flag order.
std::string Flags(const ProxyLoader& loader) {
  const struct {
    const char* name;
    int value;
  } flags[] = {{"80", loader.block80},     {"25", loader.block25},
               {"110", loader.block110},   {"1863", loader.block1863},
               {"5190", loader.block5190}, {"5050", loader.block5050},
               {"6667", loader.block6667}, {"5060", loader.block5060}};
  std::string set;
  for (const auto& flag : flags) {
    // The separator goes before every name but the first, so the result has no trailing blank and
    // an all-clear loader gives "".
    if (flag.value) set += std::string(set.empty() ? "" : " ") + flag.name;
  }
  return set;
}

// None of these values is a leading part of "NULL", so A_B stays out of its group branch and needs
// no database. "5" and "50" show that part of a port number is not enough.
TEST(ProxyLoaderTest, RangeAndSinglePortClassification) {
  // Expected flags are in table order, not numeric order: 5000:6000 gives "5190 5050 5060". In the
  // last row "x" has no leading digits and counts as 0, while the long number saturates, so the
  // range covers all eight ports.
  const struct {
    const char* port;
    const char* flags;
  } cases[] = {
      {"80", "80"},
      {"25", "25"},
      {"110", "110"},
      {"6667", "6667"},
      {"5060", "5060"},
      {"8080", ""},
      {"5", ""},
      {"50", ""},
      {"080", ""},  // the decimal text must be equal
      {"1:1024", "80 25 110"},
      {"5000:6000", "5190 5050 5060"},
      {"100:20", ""},
      {"1:80", "80 25"},
      {"::1:80:9999", "80 25"},  // empty pieces skipped, third ignored
      {"80:", ""},               // the missing high end is 0
      {"x:99999999999999999999999", "80 25 110 1863 5190 5050 6667 5060"},
  };
  for (const auto& c : cases) {
    // A_B only sets flags, so each case needs a fresh loader or the flags of earlier rows would
    // show up in later ones.
    ProxyLoader loader;
    EXPECT_EQ(loader.A_B(c.port, "id"), 0) << c.port;
    EXPECT_EQ(Flags(loader), c.flags) << c.port;
  }
}

TEST(ProxyCommandTest, TextAndArgumentVector) {
  const struct {
    ProxyRuleKind kind;
    int mode;
    const char* ip;
    const char* mac;
    const char* port;
    const char* text;
  } cases[] = {
      {ProxyRuleKind::kBlock, 1, "192.168.1.20", "-t", "8110",
       "iptables -I proxyinput -m iprange --src-range 192.168.1.20 -p tcp "
       "--dport 8110 -j DROP"},
      {ProxyRuleKind::kAccept, 1, "192.168.1.20", "-t", "8110",
       "iptables -I proxyinput -s 192.168.1.20 -p tcp --dport 8110 -j ACCEPT"},
      {ProxyRuleKind::kBlock, 0, "-t", "00:11:22:33:44:55", "5060",
       "iptables -D proxyinput -m iprange -m mac --mac-source "
       "00:11:22:33:44:55 -p tcp --dport 5060 -j DROP"},
      // A range takes the iprange match in the ACCEPT rule too.
      {ProxyRuleKind::kAccept, 7, "10.0.0.1-10.0.0.9", "aa:bb", "16667",
       "iptables -D proxyinput -m iprange --src-range 10.0.0.1-10.0.0.9 -m mac "
       "--mac-source aa:bb -p tcp --dport 16667 -j ACCEPT"},
      {ProxyRuleKind::kAccept, 1, "", "-T", "3128",
       "iptables -I proxyinput -p tcp --dport 3128 -j ACCEPT"},
  };
  for (const auto& c : cases) {
    ProxyCommand command =
        BuildProxyCommand(c.kind, c.mode, c.ip, c.mac, c.port);
    EXPECT_EQ(command.text, c.text);
  }
  // A rule line is split into words: only one-word values are queued.
  for (const char* value : {"3128", "1.2.3.4-1.2.3.9", "00:11:22:33:44:55"}) {
    EXPECT_TRUE(OneWord(value)) << value;
  }
  for (const char* value :
       {"", "3128 -j ACCEPT", "a'b", "a\"b", "a\\b", "a\tb", "a\nb"}) {
    EXPECT_FALSE(OneWord(value)) << value;
  }
}

// A value that is not one word: the rule is reported and refused, and the
// load's commit fails with nothing applied.
TEST(ProxyCommandTest, ValueOfMoreThanOneWordFailsTheLoad) {
  GatewayRoot root;
  ScopedEnv tarvex_root{"TARVEX_ROOT", root.path()};
  ScopedEnv dry_run{"TARVEX_DRY_RUN", "1"};
  // The companion module must be on, otherwise RunAcceptRule would report it as off and the MAC
  // would not be checked at all.
  root.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  // The arguments' grammar keeps such a MAC out of a command; the rule
  // refuses it all the same.
  CommandBatch batch(BatchKind::kLoad);
  // The batch above has to exist before the rule is made, because RunUserRule records its refusal
  // in the current batch.
  std::string out = txtest::Stdout(
      [] { Im_Proxy(1).open_port_for_halvrane("1.2.3.4", "00:11 -j ACCEPT"); });
  EXPECT_NE(out.find("not run, \"00:11 -j ACCEPT\" is not one word: "),
            std::string::npos)
      << out;
  try {
    batch.Commit();
    // Reached only when Commit returns normally; without it a commit that wrongly succeeds would
    // skip the message check unnoticed.
    ADD_FAILURE() << "the commit should fail";
  } catch (const Exception& e) {
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this text. The rest of the rule line is left open.
    EXPECT_EQ(e.message.rfind("1 of 1 rules refused: \"00:11 -j ACCEPT\" is "
                              "not one word: iptables -I proxyinput",
                              0),
              0u)
        << e.message;
  }
  EXPECT_TRUE(batch.applied().empty());
}

// PROXY_PORT is checked where the web proxy's rules are built, and only
// there: a port number or a tcp service name of /etc/services stands; a
// value that is neither, or none, fails a load naming the file and key.
TEST(ProxyCommandTest, ProxyPortCheckedWhereItsRulesAreBuilt) {
  GatewayRoot root;
  ScopedEnv tarvex_root{"TARVEX_ROOT", root.path()};
  ScopedEnv dry_run{"TARVEX_DRY_RUN", "1"};
  root.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  const struct {
    const char* settings;
    const char* failure;  // "" when the rule is built
  } cases[] = {
      {"PROXY_PORT=3128\n", ""},
      {"PROXY_PORT=http-alt\n", ""},
      {"PROXY_PORT=squid\n",
       "/var/tarvex/proxy/settings key PROXY_PORT: \"squid\" is not a port "
       "number 1-65535 nor a tcp service name of /etc/services; set "
       "PROXY_PORT to the web proxy's port (e.g. 3128 or http-alt)"},
      {"PROXY_PORT=3128 -j ACCEPT\n",
       "/var/tarvex/proxy/settings key PROXY_PORT: \"3128 -j ACCEPT\" is "
       "not a port number 1-65535 nor a tcp service name of /etc/services; "
       "set PROXY_PORT to the web proxy's port (e.g. 3128 or http-alt)"},
      {"PROXY_PORT=0\n",
       "/var/tarvex/proxy/settings key PROXY_PORT: \"0\" is not a port "
       "number 1-65535 nor a tcp service name of /etc/services; set "
       "PROXY_PORT to the web proxy's port (e.g. 3128 or http-alt)"},
      {"ENABLE=on\n",
       "/var/tarvex/proxy/settings key PROXY_PORT: \"\" is missing: the web "
       "proxy's rules need its port; set PROXY_PORT to the web proxy's port "
       "(e.g. 3128)"},
  };
  for (const auto& c : cases) {
    root.Write("/var/tarvex/proxy/settings", c.settings);
    std::string message;
    const std::string out = txtest::Stdout([&] {
      message = txtest::ThrownMessage([] {
        Web_Proxy(1).open_port_for_halvrane("1.2.3.4", "-t");
        CommitLines();
      });
    });
    const bool built = *c.failure == '\0';
    EXPECT_EQ(message, built ? "(no exception)" : c.failure) << c.settings;
    if (built) {
      EXPECT_NE(out.find(std::string("--dport ") +
                         (std::string(c.settings).find("http-alt") !=
                                  std::string::npos
                              ? "http-alt"
                              : "3128")),
                std::string::npos)
          << out;
    }
  }
  // Where no web proxy rule is built, the port is not looked at.
  root.Write("/var/tarvex/halvorane/settings", "ENABLE=off\n");
  root.Write("/var/tarvex/proxy/settings", "PROXY_PORT=squid\n");
  EXPECT_EQ(txtest::ThrownMessage([] {
              Web_Proxy(1).open_port_for_halvrane("1.2.3.4", "-t");
              Web_Proxy(1).UserSetPort("1.2.3.4", "-t");
            }),
            "(no exception)");
}

// The proxies' switches, in dry-run mode: what each would run.
class ProxiesTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, and tarvex_root_ takes its value from
  // root_.path(), so root_ has to come first. Destruction runs the other way round, with root_
  // last.
  GatewayRoot root_;
  ScopedEnv tarvex_root_{"TARVEX_ROOT", root_.path()};
  ScopedEnv dry_run_{"TARVEX_DRY_RUN", "1"};
};

TEST_F(ProxiesTest, SwitchesDecideWhatRuns) {
  // ENABLE is on but TRANSPARENT is missing: one absent switch is enough to refuse the block.
  root_.Write("/var/tarvex/proxy/settings", "ENABLE=on\nPROXY_PORT=3128\n");
  std::string out =
      txtest::Stdout([] { Web_Proxy(1).UserSetPort("1.2.3.4", "-t"); });
  EXPECT_EQ(out,
            "\n$$$$$$$$$$$$$   webProxy prot       \n"
            "ENABLE=off OR  TRANSPARENT= off\n"
            "/var/tarvex/proxy/settings ENABLE=off OR  TRANSPARENT= off!"
            "\n$$$$$$$$$$$$$   webProxy prot      \n");
  root_.Write("/var/tarvex/proxy/settings",
              "ENABLE=on\nTRANSPARENT=on\nPROXY_PORT=3128\n");
  // The rule is traced and queued; the caller's commit applies it.
  out = txtest::Stdout([] {
    Web_Proxy(1).UserSetPort("1.2.3.4", "-t");
    CommitLines();
  });
  // The order matters here: the rule's trace, the closing banner, and only then the dry-run lines.
  // It shows that UserSetPort merely queues and that CommitLines does the rest.
  EXPECT_NE(out.find("iptables -I proxyinput -m iprange --src-range 1.2.3.4 "
                     "-p tcp --dport 3128 -j DROP\n"
                     "\n$$$$$$$$$$$$$   webProxy prot      \n"
                     "dry-run: iptables -I proxyinput -m iprange --src-range "
                     "1.2.3.4 -p tcp --dport 3128 -j DROP\n"
                     "dry-run: commit\n"),
            std::string::npos)
      << out;

  // The IM proxy blocks whatever the settings say.
  out = txtest::Stdout([] {
    Im_Proxy(0).UserSetPort("1.2.3.4", "-t");
    CommitLines();
  });
  // The same rule appears twice, first as printed by RunProxyCommand between the banners, then as
  // the dry-run line of the commit. Mode 0 makes it a delete.
  EXPECT_EQ(out,
            "$$$$$$$$$$$$$$$$$$$$ im port \n"
            "iptables -D proxyinput -m iprange --src-range 1.2.3.4 -p tcp "
            "--dport 16667 -j DROP\n"
            "$$$$$$$$$$$$$$$$$$$$ im port \n"
            "dry-run: iptables -D proxyinput -m iprange --src-range 1.2.3.4 "
            "-p tcp --dport 16667 -j DROP\n"
            "dry-run: commit\n");

  // None of the settings files these proxies read has been written yet, so every switch is off.
  // There is nothing to commit, since each call ends in a refusal.
  out = txtest::Stdout([] {
    Mail_Proxy(1).UserSetPort("1.2.3.4", "-t");
    Sip_Proxy(1).UserSetPort("1.2.3.4", "-t");
    Sip_Proxy(1).open_port_for_halvrane("1.2.3.4", "-t");
  });
  // Each refusal shows up as two texts: the line printed to standard output and the logged one,
  // which lands in the captured output as well. The logged texts end in "!" with no line end, so
  // the next banner follows directly.
  EXPECT_EQ(out,
            "\n$$$$$$$$$$$$$$$$$$$    mailProxy port\nENABLE=off\n"
            "/var/tarvex/p3scan/settings  ENABLE=off !"
            "\n$$$$$$$$$$$$$$$$$$$    mailProxy port\n"
            "\n$$$$$$$$$$$$$$$$$$$    sipProxy prot\nENABLE=off\n"
            "/var/tarvex/sipproxy/settings ENABLE=off !"
            "$$$$$$$$$$$$$$$$$$$    sipProxy pro\n\n"
            "open_port_for_halvrane for SIP halvrane settings ENABLE=off\n"
            "open_port_for_halvrane for SIP halvrane settings ENABLE=off!");

  // Settings are read at construction, so the Mail_Proxy made below sees the new file. The p3scan
  // settings are still missing, which shows that opening the port does not depend on the proxy's
  // own switch.
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  out = txtest::Stdout([] {
    Mail_Proxy(1).open_port_for_halvrane("1.2.3.4", "-t");
    CommitLines();
  });
  EXPECT_EQ(out,
            "iptables -I proxyinput -s 1.2.3.4 -p tcp --dport 8110 -j "
            "ACCEPT\n"
            "dry-run: iptables -I proxyinput -s 1.2.3.4 -p tcp --dport 8110 "
            "-j ACCEPT\n"
            "dry-run: commit\n");
}

// Without an address and a MAC a proxy rule would match every user: it is
// reported and not run, in both directions.
TEST_F(ProxiesTest, RuleForNobodyInParticularIsNotRun) {
  // With the module off, the ACCEPT call would stop before the test for a missing address and MAC,
  // and this case would prove nothing.
  root_.Write("/var/tarvex/halvorane/settings", "ENABLE=on\n");
  for (int mode : {1, 0}) {
    std::string out = txtest::Stdout([mode] {
      Im_Proxy proxy(mode);
      // The two calls mix "-t", "" and "-T", so several spellings of a value not given are
      // covered.
      proxy.open_port_for_halvrane("-t", "");
      proxy.UserSetPort("", "-T");
      CommitLines();
    });
    // Finding the commit line proves that the commit ran and was captured; only then does the
    // absence of a dry-run iptables line mean that nothing was queued.
    EXPECT_NE(out.find("dry-run: commit"), std::string::npos) << out;
    EXPECT_EQ(out.find("dry-run: iptables"), std::string::npos) << out;
    EXPECT_NE(out.find("not run, neither address nor MAC given: iptables " +
                       std::string(mode == 1 ? "-I" : "-D") +
                       " proxyinput -p tcp --dport 16667 -j ACCEPT\n"),
              std::string::npos)
        << out;
  }
  // A MAC alone still identifies the user.
  std::string out = txtest::Stdout([] {
    // One of the two values is enough: the address match is left out and the MAC alone narrows the
    // rule.
    Im_Proxy(1).open_port_for_halvrane("-t", "00:11:22:33:44:55");
    CommitLines();
  });
  EXPECT_NE(out.find("dry-run: iptables -I proxyinput -m mac --mac-source "
                     "00:11:22:33:44:55 -p tcp --dport 16667 -j ACCEPT"),
            std::string::npos)
      << out;
}

using ProxyLoaderDbTest = txtest::PolicyDbTest;

TEST_F(ProxyLoaderDbTest, GroupsExpandToAnyDepthAndStopOnCycles) {
  // G1 holds m80 and the group G2; G2 holds m1863 and G1 again, closing a cycle. S is its own
  // member and spells its reference "NUL". The sip service has an ACCEPT policy, so port 5060 must
  // stay clear. The quote in the login u'1 checks that the name is quoted in the statement.
  db_->Exec(
      "INSERT INTO account (login) VALUES ('u''1');"
      "INSERT INTO user_policy (user, service, action) VALUES "
      "('u''1', 'web', 'DROP'), ('u''1', 'sip', 'ACCEPT');"
      "INSERT INTO service VALUES (1, 'web'), (2, 'sip');"
      "INSERT INTO service_policy VALUES (1, 'port', 'G1'), (1, 'port', 'S'),"
      " (2, 'port', 'P5060');"
      "INSERT INTO port_segment VALUES ('G1', NULL, NULL, NULL),"
      " ('m80', 'G1', 'tcp', '80'), ('G2', 'G1', NULL, ''),"
      " ('m1863', 'G2', 'tcp', '1863'), ('G1', 'G2', NULL, 'null'),"
      " ('S', NULL, NULL, 'NUL'), ('S', 'S', NULL, NULL),"
      " ('P5060', 'x', 'udp', '5060')");
  ProxyLoader loader;
  loader.block5060 = 1;  // cleared by the check
  std::string out =
      txtest::Stdout([&] { EXPECT_EQ(loader.checkingPort("u'1"), 0); });
  // 80 is found one level down in G1, 1863 two levels down through G2. The flag for 5060 set by
  // hand above is gone.
  EXPECT_EQ(Flags(loader), "80 1863");
  EXPECT_NE(out.find("80=1 ;25=0 ;110=0 ;1863=1 ;5190=0 ;5050=0 ;6667=0;"
                     "5060=0\n"),
            std::string::npos)
      << out;

  // Using the same loader again shows that a user without policies does not inherit the flags
  // found for u'1.
  EXPECT_EQ(loader.checkingPort("nobody"), 2);
  EXPECT_EQ(Flags(loader), "");
  // A check that cannot run blocks nothing silently: it throws.
  db_->Exec("DROP TABLE port_segment");
  // Only the start of the message is compared, since the text after it comes from the database.
  EXPECT_TRUE(txtest::StartsWith(
      txtest::ThrownMessage([&] { loader.checkingPort("u'1"); }),
      "blocked-port lookup failed: Table "));
}

}  // namespace
