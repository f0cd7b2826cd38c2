// The executor's preparation of a commit: checking each queued line, taking
// out its table, rewriting legacy options, rendering it for iptables-restore,
// and grouping the lines by table.
//
// Input: queued lines separated by line feeds; when the first byte is 0x01,
// separated by NUL bytes instead (so that a line can hold a line feed).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tarvexd/legacy_options.h"
#include "lines/line_split.h"
#include "tarvexd/restore_input.h"

namespace {

bool IsTableOption(const std::vector<std::string>& words, size_t i,
                   std::string* name, size_t* taken) {
  const std::string& word = words[i];
  if (word == "-t" || word == "--table") {
    *taken = 2;
    *name = i + 1 < words.size() ? words[i + 1] : "";
    return true;
  }
  if (word.rfind("--table=", 0) == 0) {
    *taken = 1;
    *name = word.substr(8);
    return true;
  }
  if (word.size() > 2 && word.rfind("-t", 0) == 0) {
    *taken = 1;
    *name = word.substr(2);
    return true;
  }
  return false;
}

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 31) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// The properties of one line that the parser accepted.
void CheckAccepted(const std::string& line, const tarvexd::ParsedLine& parsed) {
  FUZZ_CHECK(parsed.error.empty());
  FUZZ_CHECK(IsPlainName(parsed.table));
  FUZZ_CHECK(!parsed.words.empty());
  for (const std::string& word : parsed.words) {
    FUZZ_CHECK(word.find('\n') == std::string::npos);
    FUZZ_CHECK(word.find('\0') == std::string::npos);
  }
  // The rule is the split line without "iptables" and without the first
  // table option; nothing else is dropped, changed or reordered.
  const txlines::SplitResult split = txlines::SplitWords(line);
  FUZZ_CHECK(split.ok && !split.words.empty() && split.words[0] == "iptables");
  std::vector<std::string> expected;
  std::string table = "filter";
  bool seen = false;
  for (size_t i = 1; i < split.words.size(); ++i) {
    std::string name;
    size_t taken = 0;
    if (!seen && IsTableOption(split.words, i, &name, &taken)) {
      table = name;
      seen = true;
      i += taken - 1;
      continue;
    }
    expected.push_back(split.words[i]);
  }
  FUZZ_CHECK(parsed.table == table);
  FUZZ_CHECK(parsed.words == expected);

  // Rendered, before and after the legacy rewrite, the rule is one restore
  // line that reads back as the same words and never passes for a
  // directive ("*table", ":chain", "COMMIT", "#").
  std::vector<std::string> rewritten = parsed.words;
  tarvexd::RewriteLegacyOptions(&rewritten);
  FUZZ_CHECK(rewritten.size() >= parsed.words.size());
  const std::vector<std::string>* renderings[] = {&parsed.words, &rewritten};
  for (const std::vector<std::string>* words : renderings) {
    const std::string rendered = tarvexd::RenderRestoreLine(*words);
    FUZZ_CHECK(!rendered.empty() && rendered.back() == '\n');
    FUZZ_CHECK(rendered.find('\n') == rendered.size() - 1);
    FUZZ_CHECK(rendered[0] == '-' || rendered[0] == '"');
    const txlines::SplitResult back = txlines::SplitWords(rendered);
    FUZZ_CHECK(back.ok);
    FUZZ_CHECK(back.words == *words);
    // What is given to iptables-restore fits its line and word buffers
    // (10240 and 1024 bytes).
    if (tarvexd::FitsRestore(*words, rendered)) {
      FUZZ_CHECK(rendered.size() < 10240);
      for (const std::string& word : *words) FUZZ_CHECK(word.size() < 1024);
    }
  }
  // The rewrite adds nothing but "--kerneltz" words.
  auto zones = [](const std::vector<std::string>& words) {
    return std::count(words.begin(), words.end(), "--kerneltz");
  };
  FUZZ_CHECK(rewritten.size() - parsed.words.size() ==
             static_cast<size_t>(zones(rewritten) - zones(parsed.words)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  char separator = '\n';
  if (!input.empty() && input[0] == '\x01') {
    separator = '\0';
    input.erase(0, 1);
  }
  const std::vector<std::string> lines = fuzz::SplitAll(input, separator);

  std::vector<tarvexd::ParsedLine> parsed;
  for (const std::string& line : lines) {
    parsed.push_back(tarvexd::ParseQueuedLine(line));
    if (parsed.back().ok) {
      CheckAccepted(line, parsed.back());
    } else {
      FUZZ_CHECK(!parsed.back().error.empty());
    }
  }

  // Grouping keeps every accepted line exactly once, in queue order within
  // its table, tables in the order of their first line; refused lines stay
  // out.
  const std::vector<tarvexd::TableGroup> groups = tarvexd::GroupByTable(parsed);
  std::vector<int> seen(parsed.size(), 0);
  std::set<std::string> tables;
  size_t previous_first = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    const tarvexd::TableGroup& group = groups[g];
    FUZZ_CHECK(tables.insert(group.table).second);
    FUZZ_CHECK(!group.lines.empty());
    if (g > 0) FUZZ_CHECK(group.lines[0] > previous_first);
    previous_first = group.lines[0];
    for (size_t k = 0; k < group.lines.size(); ++k) {
      size_t index = group.lines[k];
      FUZZ_CHECK(index < parsed.size());
      FUZZ_CHECK(parsed[index].ok);
      FUZZ_CHECK(parsed[index].table == group.table);
      if (k > 0) FUZZ_CHECK(index > group.lines[k - 1]);
      ++seen[index];
    }
  }
  for (size_t i = 0; i < parsed.size(); ++i) {
    FUZZ_CHECK(seen[i] == (parsed[i].ok ? 1 : 0));
  }
  return 0;
}
