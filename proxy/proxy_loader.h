// The blocked-port check of a monitored user's login: which of the
// gateway's proxies the user's dropping policies keep the user away from.
#ifndef TARVEX_PROXY_PROXY_LOADER_H_
#define TARVEX_PROXY_PROXY_LOADER_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proxy/proxies.h"

class ProxyLoader {
 public:
  // Opens every proxy's port for the user (ACCEPT, when the companion module
  // is enabled), then blocks (DROP, inserted above the ACCEPT) the proxies
  // whose ports checkingPort(user) marks. ip and mac go to the proxies
  // unchanged ("-t": not given). Always 0.
  int loadport(const std::string& user, const std::string& ip,
               const std::string& mac);

  // Clears the eight flags, then sets those of the well-known ports that the
  // port entries of the user's DROP policies name, groups expanded to any
  // depth (each group once per call, so groups that contain themselves
  // stop). 0 done; 2 no dropping port policy (flags all clear then).
  // Writes the flags' summary line when 0. A statement that cannot run
  // (its own or a group's in A_B) is logged and throws Exception
  // ("blocked-port lookup failed: ...", "blocked-port group lookup failed
  // for \"PID\": ...", or "canot open mysql connection"): a proxy is never
  // left open because its block could not be looked up. 1 is not returned.
  int checkingPort(const std::string& user);

  // Classifies one port value of entry `pid`: a leading part of "NULL"
  // (ignoring case, "" included) is the group whose members have pgid =
  // pid, expanded by a query of its own; "a:b" sets the flags of the
  // well-known ports in [a, b]; anything else sets the flag of the port it
  // equals. Only sets flags. 0 done (also for a group already expanded since
  // the last checkingPort); 2 the group has no members. A group query that
  // cannot run throws, as in checkingPort.
  int A_B(const std::string& port, const std::string& pid);

  // The origin (state/origin.h) of the rules of `proxy` ("web", "mail",
  // "im", "sip"): the proxy, and the port_segment entry that blocked each
  // of `ports` that is blocked (checkingPort).
  std::string ProxyOrigin(const std::string& proxy,
                          const std::vector<unsigned long>& ports) const;

  int block80 = 0;    // web proxy
  int block25 = 0;    // mail proxy
  int block110 = 0;   // mail proxy
  int block1863 = 0;  // IM proxy
  int block5190 = 0;  // IM proxy
  int block5050 = 0;  // IM proxy
  int block6667 = 0;  // IM proxy
  int block5060 = 0;  // SIP proxy
  // The proxies in use, while loadport runs.
  std::unique_ptr<Web_Proxy> web;
  std::unique_ptr<Im_Proxy> im;
  std::unique_ptr<Mail_Proxy> mail;
  std::unique_ptr<Sip_Proxy> sip;

 private:
  // Group identifiers A_B has expanded since checkingPort began.
  std::set<std::string> expanded_groups_;
  // For each well-known port whose flag is set, the port_segment pid of
  // the first entry that set it.
  std::map<unsigned long, std::string> blocked_by_;
};

#endif  // TARVEX_PROXY_PROXY_LOADER_H_
