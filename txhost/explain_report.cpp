/*
 * Turns a finished walk and the origins looked up for its rules into the operator's text or one
 * JSON object, by appending to a string from top to bottom. Both formats take the question from
 * `asked` and the result from `walk.packet`, which may carry a new destination, mark or class.
 * Both tell three endings apart: undecided, decided by a rule, or left to a chain's policy. The
 * caller must have filled the origins beforehand, with `path_origins` in step with `walk.path`,
 * because nothing is looked up or checked here.
 */
#include "txhost/explain_report.h"

namespace txexplain {

namespace {

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u" + HexDigits(c, 4);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string MarkText(uint32_t mark) { return "0x" + HexDigits(mark); }

std::string Where(const RuleRef& r) {
  return r.table + " " + r.chain + " " + std::to_string(r.position);
}

// The gateway's own rules return early because they have no journal to name. A kind that is not
// one of the four tested is worded as the traffic-class marks, so a new kind needs its own branch
// here.
std::string OriginText(const Origin& o) {
  if (o.kind == "gateway") return "the gateway's own (no journal lists it)";
  std::string text;
  if (o.kind == "user" || o.kind == "proxy") {
    text = std::string(o.kind == "proxy" ? "proxy port rule of " : "") +
           "user " + o.user + " at " + o.address;
  } else {
    text = o.kind == "static" ? "the static filter" : "the traffic-class marks";
  }
  return text + " (journal " + o.journal + ")";
}

std::string OriginJson(const Origin& o) {
  std::string rows;
  for (const OriginRow& r : o.rows) {
    if (!rows.empty()) rows += ", ";
    rows += "{\"table\": " + Json(r.table) + ", \"key\": " + Json(r.key) +
            ", \"value\": " + Json(r.value);
    if (!r.fields.empty()) {
      std::string fields;
      for (const auto& [name, value] : r.fields) {
        if (!fields.empty()) fields += ", ";
        fields += Json(name) + ": " + Json(value);
      }
      rows += ", \"fields\": {" + fields + "}";
    }
    rows += "}";
  }
  // A rule of the gateway's own has no rows; a journal line without a
  // recorded origin has rows unknown (null).
  rows = o.kind != "gateway" && !o.rows_known ? "null" : "[" + rows + "]";
  // An empty string stands for "does not apply" in an Origin, and becomes null so that readers
  // need not tell "" from a missing value.
  auto or_null = [](const std::string& v) {
    return v.empty() ? std::string("null") : Json(v);
  };
  return "{\"kind\": " + Json(o.kind) + ", \"user\": " + or_null(o.user) +
         ", \"address\": " + or_null(o.address) +
         ", \"journal\": " + or_null(o.journal) + ", \"rows\": " + rows + "}";
}

// Leaves the object open, without its closing brace, so that a caller can add more keys. Each
// caller must append the "}" itself.
std::string RuleJson(const RuleRef& r) {
  return "{\"table\": " + Json(r.table) + ", \"chain\": " + Json(r.chain) +
         ", \"position\": " + std::to_string(r.position) +
         ", \"rule\": " + Json(r.rule);
}

std::string PacketText(const Packet& p, const std::string& at) {
  auto port = [](const std::optional<int>& n) {
    return n ? ":" + std::to_string(*n) : std::string();
  };
  std::string text = std::string(ProtocolName(p.protocol)) + " " +
                     FormatAddress(p.src) + port(p.sport) + " -> " +
                     FormatAddress(p.dst) + port(p.dport) + ", in " + p.in;
  if (!p.out.empty()) text += ", out " + p.out;
  if (p.mac) text += ", mac " + *p.mac;
  return text + ", at " + at + " (kernel time zone)";
}

}  // namespace

std::string FormatText(const Explained& e) {
  const Walk& w = e.walk;
  std::string out = "packet:     " + PacketText(e.asked, e.at) + "\n";
  // The first line shows the packet as asked, so a destination changed on the way needs this line,
  // taken from the packet as the walk left it.
  if (w.packet.dnat) {
    out += "translated: to " + FormatAddress(w.packet.dst) +
           (w.packet.dport ? ":" + std::to_string(*w.packet.dport) : "") +
           (w.local ? ", for the gateway itself (INPUT)" : "") + "\n";
  } else if (w.local && !w.undecided) {
    out += "            for the gateway itself (INPUT)\n";
  }
  if (w.undecided) {
    out += "verdict:    undecided\n";
    // The walk can stop without a rule to blame; then only the match and the reason are printed.
    if (w.undecided_rule) {
      out += "stopped at: " + Where(*w.undecided_rule) + ": " +
             w.undecided_rule->rule + "\n";
      out += "            origin: " + OriginText(e.undecided_origin) + "\n";
    }
    out +=
        "because:    " + w.undecided_match + ": " + w.undecided_reason + "\n";
  } else {
    out += "verdict:    " + w.verdict + "\n";
    // Without a deciding rule the verdict came from a chain's policy, which has no origin or rows
    // to print.
    if (w.decided_by) {
      out += "decided by: " + Where(*w.decided_by) + ": " + w.decided_by->rule +
             "\n";
      out += "origin:     " + OriginText(e.decided_origin) + "\n";
      if (e.decided_origin.kind != "gateway") {
        if (!e.decided_origin.rows_known) {
          out += "rows:       origin unknown (the journal records none)\n";
        }
        for (const OriginRow& r : e.decided_origin.rows) {
          out += "rows:       " + r.table + " " + r.key + "=" + r.value;
          for (const auto& [name, value] : r.fields) {
            out += " " + name + "=" + value;
          }
          out += "\n";
        }
      }
    } else {
      out += "decided by: the policy of " + w.policy_table + " " +
             w.policy_chain + "\n";
    }
  }
  out += "mark:       " + MarkText(w.packet.mark) + ", class " +
         (w.packet.priority ? *w.packet.priority : std::string("none")) + "\n";
  out += "path:\n";
  if (w.path.empty()) out += "  (no rule matched)\n";
  // The same index reads both vectors and only the path's size is tested, so a shorter
  // `path_origins` would be read past its end.
  for (size_t i = 0; i < w.path.size(); ++i) {
    const Origin& o = e.path_origins[i];
    out += "  " + Where(w.path[i]) + ": " + w.path[i].rule;
    if (o.kind != "gateway") {
      out += "   [" + o.kind + (o.user.empty() ? "" : " " + o.user) + "]";
    }
    out += "\n";
  }
  return out;
}

// The top-level keys are written on every call, with null where a value does not apply, so a
// reader can rely on them being there. Only "fields", inside an origin's row, is dropped when
// empty.
std::string FormatJson(const Explained& e) {
  const Walk& w = e.walk;
  const Packet& p = e.asked;
  auto num = [](const std::optional<int>& n) {
    return n ? std::to_string(*n) : std::string("null");
  };
  std::string out = "{\"packet\": {\"from\": " + Json(FormatAddress(p.src)) +
                    ", \"to\": " + Json(FormatAddress(p.dst)) +
                    ", \"proto\": " + Json(ProtocolName(p.protocol)) +
                    ", \"sport\": " + num(p.sport) +
                    ", \"dport\": " + num(p.dport) + ", \"in\": " + Json(p.in) +
                    ", \"out\": " + (p.out.empty() ? "null" : Json(p.out)) +
                    ", \"mac\": " + (p.mac ? Json(*p.mac) : "null") +
                    ", \"at\": " + Json(e.at) + "}";
  out += ", \"verdict\": " + (w.undecided ? "null" : Json(w.verdict));
  out += ", \"decided_by\": " +
         (w.decided_by ? RuleJson(*w.decided_by) + "}" : "null");
  // Set only when the walk reached a verdict and no rule gave it, so "policy" and "decided_by" are
  // not both filled in one report.
  out +=
      ", \"policy\": " + (!w.undecided && !w.decided_by
                              ? "{\"table\": " + Json(w.policy_table) +
                                    ", \"chain\": " + Json(w.policy_chain) + "}"
                              : "null");
  out +=
      ", \"origin\": " + (w.decided_by ? OriginJson(e.decided_origin) : "null");
  out += ", \"mark\": " + Json(MarkText(w.packet.mark));
  out +=
      ", \"class\": " + (w.packet.priority ? Json(*w.packet.priority) : "null");
  // The conversion to std::string is needed: both choices are literals, and a literal cannot be
  // added to another. The conditionals above get theirs from Json.
  out += ", \"local\": " + std::string(w.local ? "true" : "false");
  out += ", \"path\": [";
  for (size_t i = 0; i < w.path.size(); ++i) {
    if (i > 0) out += ", ";
    // Adds the origin inside the object that RuleJson left open, then closes it.
    out += RuleJson(w.path[i]) +
           ", \"origin\": " + OriginJson(e.path_origins[i]) + "}";
  }
  out += "], \"undecided\": ";
  if (!w.undecided) {
    out += "null";
  } else {
    out += "{\"table\": ";
    if (w.undecided_rule) {
      const RuleRef& r = *w.undecided_rule;
      out += Json(r.table) + ", \"chain\": " + Json(r.chain) +
             ", \"position\": " + std::to_string(r.position) +
             ", \"rule\": " + Json(r.rule);
    } else {
      // Keeps the same keys as the branch with a rule, so "undecided" has one shape in both cases.
      out += "null, \"chain\": null, \"position\": null, \"rule\": null";
    }
    out += ", \"match\": " + Json(w.undecided_match) +
           ", \"reason\": " + Json(w.undecided_reason) + "}";
  }
  return out + "}\n";
}

}  // namespace txexplain
