// "loaduserrules" and "unloaduserrules": a user's admission through the
// gateway installed at login and removed at logout, on one of three paths:
// A, the user's policy rules (monitor flag "on"); B, one accept rule; C,
// with gateway authentication on, the proxies' rules and one mark rule.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_frame.h"
#include "commands/unload_refusals.h"
#include "commands/user_args.h"
#include "db/session.h"
#include "db/user_lookups.h"
#include "loaders/user_rule_loader.h"
#include "plugin/batch.h"
#include "plugin/commands.h"
#include "plugin/log.h"
#include "plugin/run_program.h"
#include "proxy/proxies.h"
#include "proxy/proxy_loader.h"
#include "state/journal.h"
#include "state/mac_key.h"
#include "state/origin.h"

namespace {

const char kTarvexMsg[] = "/usr/bin/tarvexmsg";
const char* const kServiceWords[] = {"squidset", "imset", "p3scanset",
                                     "sipset"};

// A range ("A-B") takes the iprange form whatever its length: "-s A-B" is
// refused by iptables. The arguments' grammar allows nothing else with '-'.
bool IsRange(const std::string& ip) { return IsAddressRange(ip); }

// The monitor flag of account `name`. A user without an account, or a
// lookup that cannot run, fails the command (nothing is applied then).
std::string MonitorFlag(const std::string& name) {
  std::string flag;
  switch (get_monitor_flag(name, &flag)) {
    case AccountLookup::kNoAccount:
      throw Exception("no such account");
    case AccountLookup::kFound:
      break;
  }
  return flag;
}

// Tells the four proxy services about the user ("load" or "unload"), the
// name passed as one argument. Echoes each command line before its run,
// except the first when `echo_first` is false.
void TellProxyServices(const std::string& name, const char* what,
                       bool echo_first) {
  bool first = true;
  for (const char* word : kServiceWords) {
    std::vector<std::string> argv = {kTarvexMsg, word, name, what};
    if (echo_first || !first) std::printf("%s\n", JoinArgs(argv).c_str());
    first = false;
    RunProgram(argv);
  }
}

void RebuildL7Schedule() { RunProgram({"/usr/bin/tarvex/l7rule", "crontab"}); }

// The source match of the rules of paths B and C: the range form for a
// range, the MAC match for a login by MAC alone ("-s -t" would make
// netfilter read the marker as an option), "-s IP" otherwise.
// REQUIRES: the IP or the MAC is given (RefuseUserArgs).
std::string SourceMatch(const UserArgs& user) {
  if (IsRange(user.ip)) return "-m iprange --src-range " + user.ip;
  if (NotGiven(user.ip)) return "-m mac --mac-source " + user.mac;
  return "-s " + user.ip;
}

// The mark rule of path C ("-A" or "-D").
std::string MarkRule(const char* action, const UserArgs& user) {
  return std::string("iptables ") + action + " authmangle -t mangle " +
         SourceMatch(user) + " -j MARK --set-mark  0x1";
}

// The accept rule of path B ("-A" or "-D").
std::string AcceptRule(const char* action, const UserArgs& user) {
  return std::string("iptables ") + action + " useraccess " +
         SourceMatch(user) + " -j ACCEPT";
}

// Runs open_port_for_halvrane (and first UserSetPort when `block_too`) of
// the four proxies, built with `mode`; their lines' origin is the proxy
// `name`.
template <typename Proxy>
void ProxyPorts(int mode, const UserArgs& user, bool block_too,
                const char* name) {
  std::unique_ptr<Proxy> proxy = std::make_unique<Proxy>(mode);
  SetLineOrigin(txstate::FormatOrigin({{"proxy", "name", name, {}}}));
  if (block_too) proxy->UserSetPort(user.ip, user.mac);
  proxy->open_port_for_halvrane(user.ip, user.mac);
  SetLineOrigin("");
}
void AllProxyPorts(int mode, const UserArgs& user, bool block_too) {
  ProxyPorts<Web_Proxy>(mode, user, block_too, "web");
  ProxyPorts<Im_Proxy>(mode, user, block_too, "im");
  ProxyPorts<Mail_Proxy>(mode, user, block_too, "mail");
  ProxyPorts<Sip_Proxy>(mode, user, block_too, "sip");
}

// The origin of a rule that a user's account alone decides (not monitored):
// the account row.
std::string AccountOrigin(const UserArgs& user) {
  return txstate::FormatOrigin(
      {{"account", "login", user.name, {{"ifCtl", "off"}}}});
}

void Commit(const std::string& line) {
  QueueLine(line);
  CommitLines();
}

// The lock and journal of one user at one address; a login by MAC alone
// is keyed by its MAC ("mac-" and the MAC in one spelling), so that two
// devices of one user are two logins, and "-p -t" and "-p ''" are the same
// one. REQUIRES: RefuseKeptTargets(user) is nullptr, or an address is
// given.
FrameSubject UserSubject(const UserArgs& user) {
  const std::string key = txstate::UserKey(user.ip, user.mac);
  FrameSubject subject;
  subject.lock_name = txstate::AddressLockName(key);
  subject.journal_name = txstate::UserJournalName(user.name, key);
  subject.user = user.name;
  subject.address = NotGiven(user.ip) ? "" : user.ip;
  subject.mac = NotGiven(user.mac)
                    ? user.mac
                    : txstate::NormalisedMac(user.mac).value_or(user.mac);
  subject.key = key;
  subject.later_chain = "proxyinput";
  return subject;
}

// Whether the lock and journal of `user` are known before any lookup: the
// values are taken, and the key is an address or a MAC in its one spelling.
bool SubjectKnown(const UserArgs& user) {
  return RefuseUserArgs(user) == nullptr && RefuseKeptTargets(user) == nullptr;
}

// Runs `step`; an Exception from it is added to *problems, not thrown, so
// that an unload goes on with its remaining steps.
template <typename Step>
void Remembered(std::vector<std::string>* problems, Step&& step) {
  try {
    step();
  } catch (const Exception& e) {
    problems->push_back(e.message);
  }
}

// Commits what waits in the batch, having traced the lines that reach the
// executor (an unload whose loader could not rebuild its lines).
void CommitTraced() {
  for (const std::string& line : TraceLinesFor({})) DoLog("%s", line.c_str());
  CommitLines();
}

const char kLoadProxy[] =
    "&&&&&&&&&&&&&&&&&&&&&&&   loadproxy   &&&&&&&&&&&&&&\n";
const char kUnloadProxy[] =
    "&&&&&&&&&&&&&&&&&&&&&&&   unloadproxy   &&&&&&&&&&&&&&\n";
const char kUnloadPort[] =
    "&&&&&&&&&&&&&&&&&&&&&&&   unloadport   &&&&&&&&&&&&&&\n";

// One address, one session: the sessions of other users that this login
// replaces (CommandFrame::replaced) are named on standard error, their
// users' proxy services told "unload" and their l7rule rows deleted in this
// command's transaction; their rules go in this login's one commit.
void TakeOverSessions(const UserArgs& user, const CommandFrame& frame) {
  for (const txstate::FoundJournal& f : frame.replaced()) {
    const txstate::Journal& j = f.journal;
    std::fprintf(stderr,
                 "sysrulesloader: the login of %s at %s replaces the session "
                 "of %s at %s (journal %s)\n",
                 user.name.c_str(), txstate::UserKey(user.ip, user.mac).c_str(),
                 j.user.c_str(), txstate::UserKey(j.address, j.mac).c_str(),
                 f.path.c_str());
    TellProxyServices(j.user, "unload", true);
    if (!j.address.empty() && j.address != "-t") {
      const std::string sql =
          "delete from l7rule where userip = " + Quote(j.address);
      std::printf("sql_del=%s\n", sql.c_str());
      Execute(sql, Named("schedule delete failed", j.address));
    }
  }
}

int LoadUser(std::vector<std::string>& args, std::string& reply,
             CommandFrame& frame) {
  reply = "Load User Rules.";
  DoLog("\n----------- UserRuleLoader -----------\n");
  UserArgs user;
  if (!PrepareUserArgs(args, UserCommand::kLogin, &user, &reply)) return 1;
  FrameSubject subject = UserSubject(user);
  subject.take_over = true;
  frame.Open(subject);

  const std::string flag = MonitorFlag(user.name);
  // Before the replaced sessions' proxy services are told anything.
  if (flag == "on") CheckWebProxyPortAtLogin();
  TakeOverSessions(user, frame);
  if (flag == "on") {
    std::printf("\n Monitor(on)......\n");
    // The user's rules and the proxy port rules wait for one commit, after
    // the proxy services are told: the login takes effect whole or not at
    // all, in one netfilter transaction per table.
    std::unique_ptr<RuleLoader> loader =
        std::make_unique<UserRuleLoader>(user.name, user.ip, user.mac, 1);
    loader->QueueLoad();
    loader.reset();
    std::printf("\n%s", kLoadProxy);
    TellProxyServices(user.name, "load", true);
    std::fputs(kLoadProxy, stdout);
    try {
      ProxyLoader().loadport(user.name, user.ip, user.mac);
      frame.batch().Commit();
    } catch (const Exception&) {
      // Nothing of the login is installed: the proxy services, told
      // "load" already, are told the user is gone again.
      TellProxyServices(user.name, "unload", true);
      throw;
    }
    // The user's l7rule rows become final only now that the rules are in
    // place and journalled, and before the schedule is rebuilt from them.
    CommitWrites();
    RebuildL7Schedule();
  } else if (getAuth() == 1) {
    AllProxyPorts(1, user, false);
    std::printf("\n Not Monitor(off) and getAuth(on)......\n");
    SetLineOrigin(AccountOrigin(user));
    Commit(MarkRule("-A", user));  // one commit with the proxies' rules
    SetLineOrigin("");
  } else {
    std::printf("\n Not Monitor(off)......\n");
    SetLineOrigin(AccountOrigin(user));
    Commit(AcceptRule("-A", user));
    SetLineOrigin("");
  }
  if (!frame.replaced().empty()) CommitWrites();  // the replaced l7rule rows
  return 0;
}

int UnloadUser(std::vector<std::string>& args, std::string& reply,
               CommandFrame& frame) {
  // What the journal lists is removed whatever happens next, even when the
  // database cannot be reached for the MAC lock: the journal is opened
  // before any lookup.
  UserArgs user = ParseUserArgs(args);
  const bool opened_early = SubjectKnown(user);
  if (opened_early) frame.Open(UserSubject(user));
  std::string flag;
  try {
    if (!PrepareUserArgs(args, UserCommand::kLogout, &user, &reply)) return 1;
    // A MAC that the MAC lock step dropped was not known to be one before.
    if (!opened_early) frame.Open(UserSubject(user));
    reply = "Unload User Rules.";
    DoLog("\n-----------un UserRuleLoader -----------\n");
    std::printf("userip:%s\nusername:%s\n", user.ip.c_str(), user.name.c_str());
    if (std::optional<std::string> by = frame.ReplacedBy()) {
      // Another login took this session over and removed its rules: the
      // rules that stand now are that user's, whatever their texts.
      std::fprintf(stderr,
                   "sysrulesloader: the session of %s at %s was replaced by "
                   "%s: nothing left to remove\n",
                   user.name.c_str(),
                   txstate::UserKey(user.ip, user.mac).c_str(), by->c_str());
      return 0;
    }
    flag = MonitorFlag(user.name);
  } catch (const RefusedValue& refused) {
    // Which path the login took cannot be known: the journal alone can
    // take its rules back.
    FailOnRefusals({refused.message}, frame, "every rule of this login", false);
  }

  // Each failure is remembered and the remaining steps still run; the
  // command fails at its end, naming them all. Refused stored values are
  // among them: their rows could not be rebuilt.
  std::vector<std::string> problems;
  std::vector<std::string> refusals;
  if (flag == "on") {
    std::printf("\n ..........Monitor(on)......\n");
    std::unique_ptr<UserRuleLoader> loader;
    Remembered(&problems, [&] {
      loader =
          std::make_unique<UserRuleLoader>(user.name, user.ip, user.mac, 0);
      loader->Unload();
    });
    if (loader != nullptr) refusals = loader->refusals;
    loader.reset();
    problems.insert(problems.begin(), refusals.begin(), refusals.end());
    // A loader that could not rebuild the lines: the journal's still go.
    if (frame.batch().pending()) Remembered(&problems, CommitTraced);
    std::printf("\n%s", kUnloadProxy);
    TellProxyServices(user.name, "unload", false);
    std::fputs(kUnloadProxy, stdout);
    std::fputs(kUnloadPort, stdout);
    // The proxy port rules go in a commit of their own, after the proxy
    // services were told, also when the journal drives the unload.
    Remembered(&problems, [&] { AllProxyPorts(0, user, true); });
    frame.batch().QueueLater();
    Remembered(&problems, [&] { frame.batch().CommitPending(); });
    std::fputs(kUnloadPort, stdout);
    Remembered(&problems, [] { CommitWrites(); });  // the l7rule deletes
    RebuildL7Schedule();
  } else if (getAuth() == 1) {
    std::printf("\n Not Monitor(off) and getAuth(on)......\n");
    QueueLine(MarkRule("-D", user));
    Remembered(&problems, [&] { AllProxyPorts(0, user, false); });
    frame.batch().QueueLater();
    CommitLines();  // one commit with the mark rule
  } else {
    std::printf("\n ............Not Monitor(off)......\n");
    const std::string line = AcceptRule("-D", user);
    if (IsRange(user.ip)) {
      std::printf("*************cmdrange:%s\n", line.c_str());
      Commit(line);
    } else {
      Commit(line);
      std::printf("*************cmdbuf:%s\n", line.c_str());
    }
  }
  // Every other step ran: now what the refused rows leave installed.
  TellRefusals(refusals, frame, "the rules");
  if (!problems.empty()) {
    std::string text;
    for (const std::string& p : problems)
      text += (text.empty() ? "" : "; ") + p;
    throw Exception(text);
  }
  return 0;
}

}  // namespace

int load_userrules(std::vector<std::string>& args, std::string& reply) {
  if (!UserArgCountOk(args)) {
    reply = kUserUsage;
    CommandLogScope(CommandNameOf("Load User Rules Fail!")).Finish(1, reply);
    return 1;
  }
  return RunFramedCommand(
      reply, "Load User Rules Fail!", BatchKind::kLoad,
      [&](CommandFrame& frame) { return LoadUser(args, reply, frame); });
}

int unload_userrules(std::vector<std::string>& args, std::string& reply) {
  if (!UserArgCountOk(args)) {
    reply = kUserUsage;
    CommandLogScope(CommandNameOf("Unload User Rules Fail!")).Finish(1, reply);
    return 1;
  }
  return RunFramedCommand(
      reply, "Unload User Rules Fail!", BatchKind::kUnload,
      [&](CommandFrame& frame) { return UnloadUser(args, reply, frame); });
}
