// The gateway's four proxies, one class each: the per-user rules of its
// port in "proxyinput". `UserSetPort` blocks the port (DROP, source matched
// with iprange); `open_port_for_halvrane` opens it (ACCEPT, source matched
// with -s) when the companion module is enabled (ENABLE=on in
// /var/tarvex/halvorane/settings). Mode 1 at construction makes both insert
// their rule at the head of the chain; any other mode makes them delete it.
//
// ip and mac may be "-t" (or "", "-", "-T"): the value is then not given and
// its match is left out. Both operations return 0; the rules run at once,
// without a shell, and their exit statuses are not looked at. Settings are
// read once, at construction. The objects own only their strings.
#ifndef TARVEX_PROXY_PROXIES_H_
#define TARVEX_PROXY_PROXIES_H_

#include <string>

// The web proxy on PROXY_PORT of /var/tarvex/proxy/settings; blocking needs
// its ENABLE and TRANSPARENT to be "on".
class Web_Proxy {
 public:
  // Reads the settings. PROXY_PORT is checked only where a rule is built
  // with it (ProxyPortProblem: a port 1-65535 or a tcp service name of
  // /etc/services; missing is refused too): then mode 1 throws RefusedValue
  // (logged) naming the file and key, and any other mode logs it, builds
  // no rule and makes the command's batch fail (CommandBatch::Refuse), so
  // that a logout removes the user's other rules and still fails.
  explicit Web_Proxy(int mode);
  int UserSetPort(const std::string& ip, const std::string& mac);
  int open_port_for_halvrane(const std::string& ip, const std::string& mac);

  int halvraneEnabled = 0;
  int proxyEnabled = 0;
  int transparent = 0;
  int mode = 0;
  std::string macMatch;     // built by the last operation
  std::string sourceMatch;  // built by the last operation
  std::string proxyPort;    // used unchanged; "" when the key is missing

 private:
  // Whether proxyPort can stand in a rule; see the constructor.
  bool PortStands() const;
};

// The instant-messaging proxy on port 16667; blocking always runs.
class Im_Proxy {
 public:
  explicit Im_Proxy(int mode);
  int UserSetPort(const std::string& ip, const std::string& mac);
  int open_port_for_halvrane(const std::string& ip, const std::string& mac);

  int halvraneEnabled = 0;
  int mode = 0;
  std::string macMatch;
  std::string sourceMatch;
};

// The POP3 scanning proxy on port 8110; blocking needs ENABLE=on in
// /var/tarvex/p3scan/settings.
class Mail_Proxy {
 public:
  explicit Mail_Proxy(int mode);
  int UserSetPort(const std::string& ip, const std::string& mac);
  int open_port_for_halvrane(const std::string& ip, const std::string& mac);

  int halvraneEnabled = 0;
  int proxyEnabled = 0;
  int mode = 0;
  std::string macMatch;
  std::string sourceMatch;
};

// The SIP proxy on port 5060; blocking needs ENABLE=on in
// /var/tarvex/sipproxy/settings.
class Sip_Proxy {
 public:
  explicit Sip_Proxy(int mode);
  int UserSetPort(const std::string& ip, const std::string& mac);
  int open_port_for_halvrane(const std::string& ip, const std::string& mac);

  int halvraneEnabled = 0;
  int mode = 0;
  std::string macMatch;
  std::string sourceMatch;
  int proxyEnabled = 0;
};

// 1 when ENABLE of the companion module's settings is exactly "on".
int HalvraneEnabled();

// Throws RefusedValue (logged) as Web_Proxy(1)'s open_port_for_halvrane
// does when the companion module is enabled: the web proxy's ACCEPT rule is
// then built at every login under policy control, which fails with it
// before anything is queued or any proxy service is told.
void CheckWebProxyPortAtLogin();

#endif  // TARVEX_PROXY_PROXIES_H_
