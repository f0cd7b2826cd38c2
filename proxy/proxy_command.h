// The rules that open or block one proxy port for one user in the chain
// "proxyinput": built as one rule line and queued in the command's batch.
#ifndef TARVEX_PROXY_PROXY_COMMAND_H_
#define TARVEX_PROXY_PROXY_COMMAND_H_

#include <string>
#include <vector>

// " -m mac --mac-source " + mac, or "" when mac is not given.
std::string MacMatchText(const std::string& mac);

// The two rules a proxy class makes.
enum class ProxyRuleKind {
  kBlock,   // "-m iprange --src-range IP ... -j DROP"
  kAccept,  // "-s IP ... -j ACCEPT"
};


// The source match of `kind`: " --src-range " + ip for kBlock (after its
// "-m iprange"); " -s " + ip for kAccept, or " -m iprange --src-range " + ip
// when ip is a range; "" when ip is not given.
std::string SourceMatchText(ProxyRuleKind kind, const std::string& ip);

// One iptables command: the line queued and written to standard output.
// A value that is not one word is refused before it is queued (OneWord).
struct ProxyCommand {
  std::string text;
};

// The rule of `kind` for the proxy listening on tcp port `port`: inserted
// at the head of "proxyinput" ("-I") when mode is 1, deleted ("-D")
// otherwise. The insert and delete commands differ only in that word.
ProxyCommand BuildProxyCommand(ProxyRuleKind kind, int mode,
                               const std::string& ip, const std::string& mac,
                               const std::string& port);

// True when neither ip nor mac is given: a rule built from them would match
// every user. RunBlockRule and RunAcceptRule then report the rule instead of
// running it.
bool MatchesEveryone(const std::string& ip, const std::string& mac);

// Whether `value` is one non-empty word of a rule line: no blank, line
// break, quote or backslash. A proxy rule with any other value is
// reported and refused (CommandBatch::Refuse), not queued.
bool OneWord(const std::string& value);

// Queues the text of `command` in the running command's batch (QueueLine),
// then writes it and a line end to standard output. The caller commits.
void RunProxyCommand(const ProxyCommand& command);

// The fixed texts that tell one proxy class's rules apart.
struct ProxyTexts {
  const char* banner_before;  // UserSetPort's opening trace, line end included
  const char* banner_after;   // its closing trace
  const char* refused_line;   // stdout when UserSetPort's condition fails
  const char* refused_log;    // logged then
  const char* halvrane_off;   // stdout when the companion module is off
};

// The body of every UserSetPort: sets *mac_match and *source_match from
// mac and ip, then runs the DROP rule for `port` when `condition` holds
// (insert for mode 1, delete otherwise), or reports the refusal.
void RunBlockRule(const ProxyTexts& texts, bool condition, int mode,
                  const std::string& ip, const std::string& mac,
                  const std::string& port, std::string* mac_match,
                  std::string* source_match);

// The body of every open_port_for_halvrane: sets *mac_match and
// *source_match, then runs the ACCEPT rule for `port` when the companion
// module is enabled, or reports that it is off.
void RunAcceptRule(const ProxyTexts& texts, bool halvrane_enabled, int mode,
                   const std::string& ip, const std::string& mac,
                   const std::string& port, std::string* mac_match,
                   std::string* source_match);

#endif  // TARVEX_PROXY_PROXY_COMMAND_H_
