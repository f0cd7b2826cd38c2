/*
 * Judges single column and settings values, answering with an empty ValueProblem or with a reason
 * paired with its mend text. The address, interface, mark and class checks trim the value, take
 * the bare reason from the value checks and attach the mend; the others carry their own grammar.
 * ReadFilterDip also hands back the parsed destination, and ProtocolEnds only splits. No result
 * depends on an earlier call, though the proxy port check may consult the system's services
 * database.
 */
#include "values/row_checks.h"

#include <netdb.h>

#include <cerrno>
#include <vector>

#include "values/value_checks.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasBlank(std::string_view text) {
  return text.find_first_of(" \t") != std::string_view::npos;
}

// These two tell the reader where to mend: a database row for addresses, a file for interfaces,
// marks and classes.
const char kMendRow[] = "mend the row";
const char kMendFile[] = "mend the file";

// Two digits no greater than `max`.
bool IsTwoDigits(std::string_view text, int max) {
  // The size test comes first so that both index reads stay in range. With a `max` of 23, "08"
  // gives 8 and passes, while "24" fails.
  return text.size() == 2 && IsDigit(text[0]) && IsDigit(text[1]) &&
         (text[0] - '0') * 10 + (text[1] - '0') <= max;
}

bool IsClock(std::string_view text) {
  // Exactly five characters with ':' in the middle leave two characters on each side, so "8:00"
  // fails on its length before any digit is read.
  return text.size() == 5 && text[2] == ':' &&
         IsTwoDigits(text.substr(0, 2), 23) && IsTwoDigits(text.substr(3), 59);
}

// Whether an address that is not one looks like a host name: its last
// '.'-separated label is letters only ("gw.example.com", "localhost").
bool LooksLikeHostName(std::string_view text) {
  const size_t dot = text.rfind('.');
  const std::string_view last =
      dot == std::string_view::npos ? text : text.substr(dot + 1);
  if (last.empty()) return false;
  for (char c : last) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

const char kDipMend[] =
    "write a list without blanks (10.1.1.1,10.1.1.2), or one negated address "
    "alone with exactly one leading blank (\" 10.1.1.1\": every destination "
    "but 10.1.1.1)";

// Whether /etc/services (through the resolver's configuration) gives `name`
// a tcp port. Re-entrant: commands of several threads may ask at once.
bool IsTcpService(const std::string& name) {
  std::vector<char> buffer(1024);
  // ERANGE means that the buffer was too small for the entry, so the lookup is repeated with twice
  // the room, from 1024 bytes up to 1048576. At that size a further ERANGE falls through to the
  // return and counts as not found.
  while (true) {
    struct servent entry;
    struct servent* found = nullptr;
    int error = getservbyname_r(name.c_str(), "tcp", &entry, buffer.data(),
                                buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A name without an entry can come back with error 0 and a null `found`, so both are tested.
    return error == 0 && found != nullptr;
  }
}

}  // namespace

std::string RefusalText(const std::string& where, std::string_view value,
                        const ValueProblem& problem) {
  // The value passes through QuotedForMessage, so a line break or zero byte in it cannot split the
  // message. The parts join as: WHERE: "maybe" is neither ... ; write ...
  return where + ": " + QuotedForMessage(value) + " " + problem.why + "; " +
         problem.mend;
}

ValueProblem AccountFlagProblem(std::string_view value) {
  if (value == "on" || value == "off" || value.empty()) return {};
  return {
      "is neither \"on\" nor \"off\" (the flag is read exactly: \"ON\" "
      "or \"on \" would take the user out of policy control)",
      "write on, off, or leave it empty"};
}

ValueProblem SegmentTypeProblem(std::string_view type) {
  if (type == "0" || type == "1" || type.empty()) return {};
  return {
      "is not a segment type (0 plain, 1 negated: every destination but "
      "the segment)",
      "write 0, 1, or leave it empty"};
}

ValueProblem AddressElementProblem(std::string_view element) {
  // Only this trimmed copy is judged, so blanks around the element are accepted while a blank
  // inside it is still a problem.
  const std::string address = TrimBlanks(element);
  std::string why = AddressProblem(address);
  if (why.empty()) return {};
  if (!HasBlank(address) && LooksLikeHostName(address)) {
    why +=
        "; a host name is refused: iptables resolves it once when a rule is "
        "added and again when it is deleted, and the two may differ";
  }
  return {why, kMendRow};
}

ValueProblem PolicyActionProblem(std::string_view action) {
  if (action == "ACCEPT" || action == "DROP") return {};
  return {
      "is neither ACCEPT nor DROP (any other action would be read as "
      "ACCEPT)",
      "write ACCEPT or DROP"};
}

ValueProblem NameListProblem(std::string_view list, const char* what) {
  // One character other than ',' is enough: ",web" passes, while "" and ",," are refused.
  if (list.find_first_not_of(',') != std::string_view::npos) return {};
  return {std::string("names no ") + what +
              ": the row would give no rule, and a missing DROP is wider "
              "access",
          std::string("write one or more ") + what +
              " names joined by ',', or delete the row"};
}

ValueProblem TimeSegmentWindowProblem(std::string_view time) {
  // The split is at the first '-'. A second one would land in the right half and fail the clock
  // test. The two times are not compared, so 22:00-06:00 passes as well.
  const size_t dash = time.find('-');
  if (dash != std::string_view::npos && IsClock(time.substr(0, dash)) &&
      IsClock(time.substr(dash + 1))) {
    return {};
  }
  return {
      "is not a time window HH:MM-HH:MM (the rule would run at other "
      "hours than written)",
      "write e.g. 08:00-18:00, or NULL for the whole day"};
}

ValueProblem WeekdayProblem(std::string_view weekday) {
  // An empty value starts out as bad, which also keeps `back()` below from being called on an
  // empty view.
  bool good = !weekday.empty();
  for (size_t i = 0; good && i < weekday.size(); ++i) {
    const char c = weekday[i];
    // Even positions must hold a digit 0 to 6 and odd ones a comma, so "12" fails at index 1 and
    // "1,,2" at index 2.
    good = i % 2 == 0 ? c >= '0' && c <= '6' : c == ',';
  }
  // "1,2," satisfies the alternation, so the trailing comma needs its own test.
  good = good && weekday.back() != ',';
  if (good) return {};
  return {weekday.empty()
              ? "is empty: no day at all (iptables refuses --days without one)"
              : "is not a list of weekdays (the rule would run on other "
                "days than written)",
          "write digits 0 (Sunday) to 6 joined by single commas, e.g. "
          "1,2,3,4,5, or NULL for every day"};
}

ValueProblem ServiceLayerProblem(std::string_view slayer) {
  // These two words are matched with exact case anywhere in the value; only "ip" below is accepted
  // in any case.
  if (slayer.find("L7") != std::string_view::npos ||
      slayer.find("port") != std::string_view::npos) {
    return {};
  }
  // Trailing spaces are dropped, but not tabs and not leading spaces: "IP  " is good, " ip" is
  // not.
  std::string_view word = slayer;
  while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
  if (word.size() == 2 && (word[0] == 'i' || word[0] == 'I') &&
      (word[1] == 'p' || word[1] == 'P')) {
    return {};
  }
  return {"is not a layer (the row would give no rule)",
          "write ip, port or L7"};
}

ValueProblem NullPortColumnProblem(const char* column) {
  return {std::string("is NULL: the entry gives no rule without a ") + column +
              ", and a missing DROP is wider access",
          std::string("write the entry's ") + column + ", or delete the row"};
}

ValueProblem DanglingProblem(const char* table, const char* column) {
  return {std::string("names no ") + table + " row (" + column +
              "): the rule would be missing or run at other times",
          std::string("correct the name, or add the ") + table + " row"};
}

ValueProblem EmptyGroupProblem(const char* table, const char* member_column) {
  // An address group's rules would have no destination match; a port
  // group's would be missing.
  const bool addresses = std::string_view(table) == "ip_segment";
  return {std::string("is a group without members (no ") + table +
              " row has it as " + member_column + "): its rules would " +
              (addresses ? "cover every destination"
                         : "be missing, and a missing DROP is wider access"),
          "add the group's members, or remove the group from its services"};
}

// `addresses` is filled only when the whole value is good. Callers must look at `problem` first:
// after a refusal `addresses` is empty, though `negated` may already be set. An empty `dip` gives
// back the defaults, neither a destination nor a problem.
FilterDestination ReadFilterDip(std::string_view dip) {
  FilterDestination destination;
  if (dip.empty()) return destination;
  const bool list = dip.find(',') != std::string_view::npos;
  // Blanks are refused anywhere in a list, even at its ends, because a leading one could be meant
  // as a negation of the first element or of all.
  if (list && HasBlank(dip)) {
    destination.problem = {
        "is a list with a blank: a negated element, or a typing blank? Only "
        "one address alone can be negated",
        kDipMend};
    return destination;
  }
  if (!list && HasBlank(dip)) {
    // A blank was found, so `dip` has at least one character and `substr(1)` is in range. A value
    // of one single blank leaves `rest` empty and is refused.
    const std::string_view rest = dip.substr(1);
    if (dip[0] != ' ' || rest.empty() || HasBlank(rest)) {
      destination.problem = {
          "holds a blank other than exactly one leading blank (the negation)",
          kDipMend};
      return destination;
    }
    destination.negated = true;
    // From here on `dip` is the bare address, so the loop and the stored result no longer see the
    // negation's blank.
    dip = rest;
  }
  bool any = false;
  size_t pos = 0;
  // The `<=` lets the scan look once more after a trailing comma. At the last element `end` is the
  // size, so `pos` becomes size + 1 and the loop stops.
  while (pos <= dip.size()) {
    size_t end = dip.find(',', pos);
    if (end == std::string_view::npos) end = dip.size();
    const std::string_view element = dip.substr(pos, end - pos);
    if (!element.empty()) {
      any = true;
      ValueProblem problem = AddressElementProblem(element);
      if (problem) {
        // Only the reason is rewritten to name the element; the mend from the element check is
        // kept.
        problem.why = "has the element " + QuotedForMessage(element) +
                      " that " + problem.why;
        destination.problem = problem;
        return destination;
      }
    }
    pos = end + 1;
  }
  // Only a value made of commas alone gets here, since an empty one returned at the top.
  if (!any) {
    destination.problem = {"holds separators but no element", kMendRow};
    return destination;
  }
  destination.addresses = std::string(dip);
  return destination;
}

std::string NegationMeaning(std::string_view address) {
  return "negated: every destination but " + std::string(address);
}

ValueProblem ProxyPortProblem(const std::string& port) {
  if (port.empty()) {
    return {"is missing: the web proxy's rules need its port",
            "set PROXY_PORT to the web proxy's port (e.g. 3128)"};
  }
  // An empty reason means a good number, so the service lookup below is reached only by values
  // that are not plain ports.
  if (PortNumberProblem(port).empty()) return {};
  bool name = true;
  for (char c : port) {
    // The cast keeps bytes above 0x7f from turning negative where char is signed; they pass this
    // test and are left for the lookup to decide.
    name = name && !IsBlank(c) && static_cast<unsigned char>(c) > 0x20 &&
           c != '#' && c != '\'' && c != '"' && c != '\\' && c != '\x7f';
  }
  // The cheap tests stand before the lookup. A value that begins with a digit is never looked up,
  // so "70000" is refused as a bad number. `port[0]` exists because the empty value returned
  // earlier.
  if (name && !IsDigit(port[0]) && port[0] != '-' && IsTcpService(port)) {
    return {};
  }
  return {
      "is not a port number 1-65535 nor a tcp service name of "
      "/etc/services",
      "set PROXY_PORT to the web proxy's port (e.g. 3128 or http-alt)"};
}

bool IsOddSwitch(std::string_view value) {
  return !value.empty() && value != "on" && value != "off";
}

ValueProblem InterfaceValueProblem(std::string_view value) {
  std::string why = InterfaceProblem(TrimBlanks(value));
  if (why.empty()) return {};
  return {why, kMendFile};
}

ValueProblem MarkValueProblem(std::string_view mark) {
  std::string why = MarkProblem(TrimBlanks(mark));
  if (why.empty()) return {};
  return {why, kMendFile};
}

ValueProblem ClassValueProblem(std::string_view class_id) {
  std::string why = ClassIdProblem(TrimBlanks(class_id));
  if (why.empty()) return {};
  return {why, kMendFile};
}

std::vector<std::string> ProtocolEnds(const std::string& protocol) {
  std::vector<std::string> ends;
  size_t pos = 0;
  while (pos < protocol.size()) {
    size_t start = protocol.find_first_not_of('&', pos);
    if (start == std::string::npos) break;
    size_t end = protocol.find('&', start);
    if (end == std::string::npos) end = protocol.size();
    std::string token = protocol.substr(start, end - start);
    // The second slot is overwritten by each later token, so it ends up holding the last: "a&b&c"
    // goes from {a} to {a, b} to {a, c}. Equal tokens are not merged: "tcp&tcp" gives two entries.
    if (ends.size() < 2) {
      ends.push_back(std::move(token));
    } else {
      ends[1] = std::move(token);
    }
    // `pos` rests on the '&' itself; the next search for a character other than '&' skips it and
    // any that follow.
    pos = end;
  }
  return ends;
}
