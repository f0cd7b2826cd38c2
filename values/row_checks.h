// The grammar of the policy database's columns and of the mark files'
// values, as the commands read them: what a stored value means in its rule,
// or why a command refuses it and what to write instead. The loaders refuse
// with these verdicts (values/checked_value.h) and txhost check --policy
// lists them, so that both read every value the same way. Pure: no I/O, no
// state (ProxyPortProblem alone reads /etc/services).
#ifndef TARVEX_VALUES_ROW_CHECKS_H_
#define TARVEX_VALUES_ROW_CHECKS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Why a stored value cannot stand, and what to write instead. Empty `why`
// when the value is good.
struct [[nodiscard]] ValueProblem {
  std::string why;   // "is neither \"on\" nor \"off\""
  std::string mend;  // "write on, off, or leave it empty"
  explicit operator bool() const { return !why.empty(); }
};

// "WHERE: "VALUE" WHY; MEND": the one text of a refusal, in the command's
// reply and log and in txhost check --policy alike.
std::string RefusalText(const std::string& where, std::string_view value,
                        const ValueProblem& problem);

// account.ifCtl (the monitor flag) and account.ipbindmac (the MAC lock):
// "on", "off" or empty (NULL is not checked: it means what empty means).
ValueProblem AccountFlagProblem(std::string_view value);

// ip_segment.type: "0" or empty (a plain segment), "1" (negated).
ValueProblem SegmentTypeProblem(std::string_view type);

// One address element of a column (an ip_segment.ipsegment, an element of
// ip_filter.sip): one IPv4 address, network or range, looked at without
// the blanks around it (they stay in the rule text, where they only
// separate words). A host name is refused: iptables resolves it when a
// rule is added and again when it is deleted.
ValueProblem AddressElementProblem(std::string_view element);

// user_policy.action: exactly "ACCEPT" or "DROP".
ValueProblem PolicyActionProblem(std::string_view action);

// user_policy.service and user_policy.time as a list of names: at least one
// name between the commas ("" or ",," names nothing, and the row would give
// no rule).
ValueProblem NameListProblem(std::string_view list, const char* what);

// time_segment.time when not NULL: exactly "HH:MM-HH:MM" (hours 00-23,
// minutes 00-59).
ValueProblem TimeSegmentWindowProblem(std::string_view time);

// time_segment.weekday when not NULL: digits 0-6 joined by single commas
// ("1,2,3,4,5"); not empty.
ValueProblem WeekdayProblem(std::string_view weekday);

// service_policy.slayer: a layer that contains "L7" or "port", or "ip"
// (any case, trailing blanks allowed: the database compares it so).
ValueProblem ServiceLayerProblem(std::string_view slayer);

// A port_segment entry's protocol or port that is NULL: the entry would
// give no rule.
ValueProblem NullPortColumnProblem(const char* column);

// A non-empty name or identifier that finds no row of `table` by `column`.
ValueProblem DanglingProblem(const char* table, const char* column);

// A segment group (its own row) without members in `table` ("ip_segment":
// its rules would cover every destination; otherwise they would be
// missing).
ValueProblem EmptyGroupProblem(const char* table, const char* member_column);

// The destination of one ip_filter row as its rules take it.
struct FilterDestination {
  std::string addresses;  // ','-separated, as stored, the negation's blank
                          // removed
  bool negated = false;   // exactly one leading blank before one address
  ValueProblem problem;   // why the value is refused ("" when it is not)
};

// ip_filter.dip: empty (no destination); one address, network or range, or
// a list of them joined by ',' without blanks; or exactly one blank
// followed by one address, network or range, which negates it (every
// destination but that one). A list with a blank anywhere and any other
// blank are refused: a negated element, or a typing blank?
FilterDestination ReadFilterDip(std::string_view dip);

// "every destination but A": what a negated destination means.
std::string NegationMeaning(std::string_view address);

// PROXY_PORT of the web proxy where its rules are built: a port number
// 1-65535, or a name for which /etc/services gives a tcp port
// (getservbyname(name, "tcp")). Missing (empty) is refused too.
ValueProblem ProxyPortProblem(const std::string& port);

// A settings switch (ENABLE=, TRANSPARENT=): anything but "on" is off;
// a value that is neither "on" nor "off" (nor empty) is worth a warning.
bool IsOddSwitch(std::string_view value);

// GREEN_DEV/RED_DEV of the ethernet settings, looked at without the blanks
// around it (they stay in the rule text).
ValueProblem InterfaceValueProblem(std::string_view value);

// MARK and CLASS of a traffic match line, looked at without the blanks
// around them (they stay in the rule text).
ValueProblem MarkValueProblem(std::string_view mark);
ValueProblem ClassValueProblem(std::string_view class_id);

// The protocols that a "&"-joined protocol value stands for: its first
// token and, when there is more than one, its last; tokens in between and
// empty tokens are dropped. "tcp&udp" -> {tcp, udp}, "&tcp" -> {tcp},
// "a&b&c" -> {a, c}, "" -> {}. Tokens are kept whole, whatever their length.
std::vector<std::string> ProtocolEnds(const std::string& protocol);

#endif  // TARVEX_VALUES_ROW_CHECKS_H_
