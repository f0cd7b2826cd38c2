// SameRule: a journal line against a rule as iptables-save prints it. Both
// are brought to one form: their options as "[!] option value" items,
// sorted, with what iptables-save writes differently from the plug-in's
// lines made alike (implicit "-m" modules, "/32" of a plain address, a
// range of one address, "-d ! X", --days, HH:MM times, the --kerneltz and
// default --datestop that the executor and iptables add, marks in hex,
// CLASSIFY's class, LOG's level by name, the order of port lists).
#include <algorithm>
#include <cstdlib>

#include "lines/line_split.h"
#include "txhost/explain_origin.h"

namespace txexplain {

namespace {

bool IsOption(const std::string& word) {
  return word.size() > 1 && word[0] == '-' &&
         !(word[1] >= '0' && word[1] <= '9');
}

std::string Hex(const std::string& value) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(value.c_str(), &end, 0);
  if (value.empty() || *end != '\0') return value;
  return "0x" + HexDigits(n);
}

std::string Normal(const std::string& option, std::string value) {
  if ((option == "-s" || option == "-d") &&
      value.find('/') == std::string::npos) {
    return value + "/32";
  }
  if ((option == "--src-range" || option == "--dst-range") &&
      value.find('-') == std::string::npos) {
    return value + "-" + value;
  }
  if ((option == "--timestart" || option == "--timestop") &&
      value.size() == 5) {
    return value + ":00";
  }
  if (option == "--mark" || option == "--set-xmark") {
    size_t slash = value.find('/');
    std::string mask = slash == std::string::npos
                           ? "0xffffffff"
                           : Hex(value.substr(slash + 1));
    return Hex(value.substr(0, slash)) + "/" + mask;
  }
  if (option == "--set-class") {
    size_t colon = value.find(':');
    if (colon == std::string::npos) return value;
    return HexDigits(std::strtoul(value.substr(0, colon).c_str(), nullptr, 16),
                     4) +
           ":" +
           HexDigits(std::strtoul(value.substr(colon + 1).c_str(), nullptr, 16),
                     4);
  }
  if (option == "--log-level") {
    static const char* const kLevels[] = {"emerg",   "alert",  "crit", "error",
                                          "warning", "notice", "info", "debug"};
    for (int i = 0; i < 8; ++i) {
      if (value == kLevels[i]) return std::to_string(i);
    }
    if (value == "err") return "3";
    if (value == "warn") return "4";
  }
  if (option == "--weekdays") {
    // In iptables-save's order, Monday first; all seven are left out.
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu",
                                        "Fri", "Sat", "Sun"};
    std::string days;
    int count = 0;
    for (const char* day : kDays) {
      if (("," + value + ",").find(std::string(",") + day + ",") !=
          std::string::npos) {
        days += (days.empty() ? "" : ",") + std::string(day);
        ++count;
      }
    }
    return count == 7 ? "" : days;
  }
  if (option == "--dports" || option == "--sports" || option == "--ports") {
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t comma = value.find(',', pos);
      if (comma == std::string::npos) comma = value.size();
      items.push_back(value.substr(pos, comma - pos));
      pos = comma + 1;
    }
    std::sort(items.begin(), items.end());
    std::string joined;
    for (const std::string& i : items)
      joined += (joined.empty() ? "" : ",") + i;
    for (char& c : joined) c = c == '-' ? ':' : c;
    return joined;
  }
  if (option == "--dport" || option == "--sport") {
    for (char& c : value) c = c == '-' ? ':' : c;
  }
  return value;
}

// The rule's items, and its chain and table; words from `first` on.
struct Form {
  std::string chain;
  std::string table = "filter";
  std::vector<std::string> items;
};

Form Shape(const std::vector<std::string>& w, size_t first) {
  Form form;
  bool negated = false;
  for (size_t i = first; i < w.size();) {
    if (w[i] == "!") {
      negated = true;
      ++i;
      continue;
    }
    std::string option = w[i++];
    std::vector<std::string> values;
    while (i < w.size() && !IsOption(w[i]) && w[i] != "!") {
      values.push_back(w[i++]);
    }
    // The old form "-d ! X" negates the value.
    if (values.empty() && i + 1 < w.size() && w[i] == "!" &&
        !IsOption(w[i + 1]) && (option == "-s" || option == "-d")) {
      negated = true;
      values.push_back(w[i + 1]);
      i += 2;
    }
    if (option == "--append" || option == "--insert") option = "-A";
    if (option == "--table") option = "-t";
    if (option == "--days") option = "--weekdays";
    if (option == "--set-mark") option = "--set-xmark";
    if (option == "-A" || option == "-I") {
      if (!values.empty()) form.chain = values[0];
    } else if (option == "-t") {
      if (!values.empty()) form.table = values[0];
    } else if (option == "-m" || option == "--kerneltz" ||
               (option == "--datestop" && values.size() == 1 &&
                values[0] == "2038-01-19T03:14:07")) {
      // Modules are named by their options; the executor adds --kerneltz,
      // and iptables-save shows the default end date.
    } else {
      std::string item = negated ? "! " + option : option;
      std::string value = values.empty() ? "" : Normal(option, values[0]);
      if (option == "--weekdays" && value.empty()) {
        negated = false;
        continue;
      }
      if (!values.empty()) item += " " + value;
      for (size_t v = 1; v < values.size(); ++v) item += " " + values[v];
      form.items.push_back(item);
    }
    negated = false;
  }
  std::sort(form.items.begin(), form.items.end());
  return form;
}

}  // namespace

bool SameRule(const std::string& table, const std::string& saved,
              const std::string& line) {
  txlines::SplitResult s = txlines::SplitWords(saved);
  txlines::SplitResult l = txlines::SplitWords(line);
  if (!s.ok || !l.ok || l.words.empty() || l.words[0] != "iptables") {
    return false;
  }
  Form installed = Shape(s.words, 0);
  installed.table = table;
  Form queued = Shape(l.words, 1);
  return installed.chain == queued.chain && installed.table == queued.table &&
         installed.items == queued.items;
}

}  // namespace txexplain
