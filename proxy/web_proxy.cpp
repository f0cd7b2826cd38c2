#include "host/configvar.h"
#include "plugin/batch.h"
#include "plugin/log.h"
#include "plugin/settings.h"
#include "proxy/proxies.h"
#include "proxy/proxy_command.h"
#include "values/checked_value.h"
#include "values/row_checks.h"

namespace {

const ProxyTexts kWebTexts = {
    "\n$$$$$$$$$$$$$   webProxy prot       \n",
    "\n$$$$$$$$$$$$$   webProxy prot      \n",
    "ENABLE=off OR  TRANSPARENT= off",
    "/var/tarvex/proxy/settings ENABLE=off OR  TRANSPARENT= off!",
    "open_port_for_halvrane for WEB halvrane settings ENABLE=off",
};

const char kPortKey[] = "/var/tarvex/proxy/settings key PROXY_PORT";

}  // namespace

void CheckWebProxyPortAtLogin() {
  if (HalvraneEnabled() != 1) return;
  ConfigVAR settings = ReadSettingsFile("/var/tarvex/proxy/settings");
  const std::string port = settings["PROXY_PORT"];
  RequireGood(ProxyPortProblem(port), kPortKey, port);
}

Web_Proxy::Web_Proxy(int mode) : mode(mode) {
  ConfigVAR settings = ReadSettingsFile("/var/tarvex/proxy/settings");
  proxyEnabled = settings["ENABLE"] == "on" ? 1 : 0;
  transparent = settings["TRANSPARENT"] == "on" ? 1 : 0;
  proxyPort = settings["PROXY_PORT"];
  halvraneEnabled = HalvraneEnabled();
}

bool Web_Proxy::PortStands() const {
  const ValueProblem problem = ProxyPortProblem(proxyPort);
  if (!problem) return true;
  // A load fails (and takes back what it applied). A removal goes on with
  // the user's other rules and fails at its end: no rule with this port
  // was ever inserted.
  if (mode == 1) RequireGood(problem, kPortKey, proxyPort);
  const std::string text = RefusalText(kPortKey, proxyPort, problem);
  DoLog("%s; the web proxy's rule is not removed\n", text.c_str());
  if (CommandBatch* batch = CommandBatch::Current()) batch->Refuse(text);
  return false;
}

int Web_Proxy::UserSetPort(const std::string& ip, const std::string& mac) {
  const bool condition = proxyEnabled == 1 && transparent == 1;
  if (condition && !PortStands()) return 0;
  RunBlockRule(kWebTexts, condition, mode, ip, mac, proxyPort, &macMatch,
               &sourceMatch);
  return 0;
}

int Web_Proxy::open_port_for_halvrane(const std::string& ip,
                                      const std::string& mac) {
  if (halvraneEnabled == 1 && !PortStands()) return 0;
  RunAcceptRule(kWebTexts, halvraneEnabled == 1, mode, ip, mac, proxyPort,
                &macMatch, &sourceMatch);
  return 0;
}
