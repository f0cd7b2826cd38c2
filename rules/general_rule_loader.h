// The one implementation of RuleLoader: items of fourteen text fields, the
// database connection of the command's session, and the resolvers of ports,
// applications and time windows that subclass constructors use.
#ifndef TARVEX_RULES_GENERAL_RULE_LOADER_H_
#define TARVEX_RULES_GENERAL_RULE_LOADER_H_

#include <optional>
#include <string>
#include <vector>

#include "db/session.h"
#include "rules/rule_loader.h"
#include "values/checked_value.h"

// The connection of the command's database session as a loader holds it:
// not owned; valid as long as the loader.
class SessionConnectionRef {
 public:
  explicit SessionConnectionRef(MYSQL* conn) : conn_(conn) {}
  MYSQL* get() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  MYSQL* conn_;
};

class GeneralRuleLoader : public RuleLoader {
  // The command's database session, or one of the loader's own when it is
  // built outside a command. First, so that it outlives every other member.
  DbScope session_;

 public:
  // One rule template. In every field but table and chain '#' separates
  // alternative values; an empty field means the option is absent. The
  // field texts carry values only: a negated destination is marked by
  // destinationNegated, never by a character of the text.
  struct Item {
    // Note the order: the layer-7 direction comes before the protocol.
    Item(std::string table, std::string chain, std::string sourceIP,
         std::string sourcePort, std::string destinationIP,
         std::string destinationPort, std::string protocol, std::string l7Dir,
         std::string l7Protocol, std::string target, std::string time,
         std::string other, std::string inInterface, std::string outInterface);

    std::string table;
    std::string chain;
    std::string sourceIP;
    std::string sourcePort;
    std::string destinationIP;
    std::string destinationPort;
    std::string protocol;
    std::string l7Protocol;
    std::string l7Dir;
    std::string target;
    std::string time;
    std::string other;
    std::string inInterface;
    std::string outInterface;
    // The rules match every destination except destinationIP (each of its
    // alternatives). Set only for an address segment stored as negated.
    bool destinationNegated = false;
    // The policy rows the item is built from (state/origin.h's text), kept
    // in the journal beside its lines; "" when not known.
    std::string origin;
  };

  // One resolved port of a port segment.
  struct ItemPort {
    ItemPort(std::string protocol, std::string port, std::string spare);
    std::string protocol;
    std::string port;
    std::string spare;
  };

  // One resolved application of a layer-7 segment.
  struct ItemL7 {
    ItemL7(std::string name, std::string spare);
    std::string name;
    std::string spare;
  };

  // Opens the command's connection (its first use, when nothing of the
  // command used it before); throws Exception("canot open mysql
  // connection") when none can be had.
  GeneralRuleLoader();
  // Destroys the items. The connection closes when the command's session
  // ends (with the loader when the loader began it).
  ~GeneralRuleLoader() override;

  GeneralRuleLoader(const GeneralRuleLoader&) = delete;
  GeneralRuleLoader& operator=(const GeneralRuleLoader&) = delete;

  bool GoFirst() override;
  bool GoNext() override;

  std::vector<std::string> GetTable() override;
  std::vector<std::string> GetChain() override;
  std::vector<std::string> GetSourceIP() override;
  std::vector<std::string> GetSourcePort() override;
  std::vector<std::string> GetDestinationIP() override;
  std::vector<std::string> GetDestinationPort() override;
  std::vector<std::string> GetProtocol() override;
  std::vector<std::string> GetL7Dir() override;
  std::vector<std::string> GetL7Protocol() override;
  std::vector<std::string> GetTime() override;
  std::vector<std::string> GetTarget() override;
  std::vector<std::string> GetInInterface() override;
  std::vector<std::string> GetOutInterface() override;
  std::vector<std::string> GetOther() override;
  bool IsDestinationNegated() override;
  std::string GetOrigin() override;

  // The alternatives of a field: every maximal run of characters other than
  // '#', in order; never an empty element. `text` is not changed.
  static std::vector<std::string> GeneralGet(std::string& text);

  // Time-match options ("--timestart A --timestop B --days Mon,Tue") from the
  // first row of `query` over time_segment; "" (logged "rows == 0 ...")
  // when it has no row. A query that cannot run throws Exception("time
  // window lookup failed for \"NAME\": ...") with `name` the window's name
  // or identifier (without " for ..." when `name` is empty). Throws
  // Exception (logged) naming the row's tid when its window is not
  // "HH:MM-HH:MM" or its weekday not digits 0-6 joined by single commas.
  std::string ConvertTime(std::string query, const std::string& name = "");
  // ConvertTime, but nullopt (logged "rows == 0 ...") when `query` finds no
  // row, for a caller that refuses a reference to nothing.
  std::optional<std::string> FindTime(const std::string& query,
                                      const std::string& name);
  // The (protocol, port) records of port segment `id`, a group expanded one
  // level deep; empty (logged) when nothing resolves. Values are read whole,
  // without the blanks around them; a port that is not a port list, or a
  // protocol that is not one name, throws Exception (logged) naming the
  // entry's pid and the column. A statement that cannot run throws
  // Exception("port segment lookup failed for \"ID\"") or, for a group's
  // members, "port group lookup failed for \"PID\"".
  std::vector<ItemPort> ID2Port(std::string id);
  // The application names of layer-7 segment `id` or of its group members;
  // empty (logged) when none. A statement that cannot run throws
  // Exception("application lookup failed for \"ID\": ...").
  std::vector<ItemL7> ID2L7(std::string id);
  // "80,8080-8090,443" -> "443,80#8080:8090": single ports first, reversed,
  // then each range as its own alternative. Uses nothing of the loader.
  static std::string ConvertPort(std::string ports);

  std::vector<Item> items;
  int current = -1;
  SessionConnectionRef connection;
  // The refusals (RefusedValue messages) that an unload passed over: those
  // rows' rules are not rebuilt, every other row's are. A load never fills
  // it: it fails at the first.
  std::vector<std::string> refusals;

  // Runs `build` (the items of one row). In an unload (the running
  // command's batch unloads), a RefusedValue from it is logged into
  // refusals and the walk goes on with the next row; otherwise it passes
  // on. Items that `build` appended before it threw stay.
  template <typename Build>
  void BuildRow(Build&& build) {
    if (!Unloading()) {
      build();
      return;
    }
    try {
      build();
    } catch (const RefusedValue& refused) {
      refusals.push_back(refused.message);
    }
  }

  // Whether the command running on this thread unloads.
  static bool Unloading();

 protected:
  const Item& CurrentItem() const { return items[current]; }
};

#endif  // TARVEX_RULES_GENERAL_RULE_LOADER_H_
