/*
 * Turns the items a derived loader walks into iptables lines for the batch. BuildRule gathers the
 * current item's values for ComposeRules; QueueLines does this for each item, then logs and queues
 * the lines. Load and Unload commit afterwards, while QueueLoad leaves the lines waiting.
 */
#include "rules/rule_loader.h"

#include <cstdio>

#include "plugin/batch.h"
#include "plugin/log.h"
#include "rules/compose.h"

std::vector<std::string> RuleLoader::BuildRule() {
  RuleValues values;
  values.table = GetTable();
  values.chain = GetChain();
  values.protocol = GetProtocol();
  values.sourceIP = GetSourceIP();
  values.destinationIP = GetDestinationIP();
  values.destinationNegated = IsDestinationNegated();
  values.inInterface = GetInInterface();
  values.outInterface = GetOutInterface();
  values.sourcePort = GetSourcePort();
  values.destinationPort = GetDestinationPort();
  values.other = GetOther();
  values.l7Dir = GetL7Dir();
  values.l7Protocol = GetL7Protocol();
  values.target = GetTarget();
  values.time = GetTime();
  return ComposeRules(values);
}

void RuleLoader::QueueLines(const char* prefix, bool line_end) {
  // All lines are collected before the first is queued, because TraceLinesFor takes the whole
  // list.
  std::vector<std::string> lines;
  std::vector<std::string> origins;  // of each line
  for (bool more = GoFirst(); more; more = GoNext()) {
    const std::string origin = GetOrigin();
    for (const std::string& text : BuildRule()) {
      lines.push_back(prefix + text);
      // Pushed once per text, so origins[i] belongs to lines[i]: an item with two texts adds its
      // origin twice.
      origins.push_back(origin);
    }
  }
  // The trace shows the lines that reach the executor: for an unload that
  // a journal drives, the journal's deletes where they differ from these.
  for (const std::string& line : TraceLinesFor(lines)) {
    DoLog("%s", line.c_str());
    if (line_end) std::fputc('\n', stdout);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    SetLineOrigin(origins[i]);
    QueueLine(lines[i]);
  }
  // Cleared so that lines queued later do not carry the last item's origin.
  SetLineOrigin("");
}

int RuleLoader::Load() {
  QueueLines("iptables -A ", true);
  return CommitLines();
}

void RuleLoader::QueueLoad() { QueueLines("iptables -A ", true); }

int RuleLoader::Unload() {
  QueueLines("iptables -D ", false);
  return CommitLines();
}
