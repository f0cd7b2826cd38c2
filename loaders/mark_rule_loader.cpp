#include "loaders/mark_rule_loader.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/tarvex_root.h"
#include "plugin/exception.h"
#include "plugin/paths.h"
#include "state/origin.h"
#include "values/checked_value.h"
#include "values/mark_lines.h"
#include "values/row_checks.h"

GeneralRuleLoader::Item MarkItem(const std::string& chain,
                                 const std::string& mark,
                                 const std::string& class_id,
                                 const std::string& out_interface) {
  return GeneralRuleLoader::Item("mangle", chain, "", "", "", "", "", "", "",
                                 "CLASSIFY --set-class " + class_id, "",
                                 "-m mark --mark " + mark, "", out_interface);
}

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The file at `path` (under TARVEX_ROOT) opened for reading its lines; empty
// when it cannot be, also when it is a directory, which opens but yields no
// lines (its rules would silently be none).
File OpenForReading(const std::string& path) {
  File file(std::fopen(TarvexPath(path).c_str(), "r"));
  struct stat st;
  if (file && (fstat(fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode))) {
    file.reset();
  }
  return file;
}

// An interface setting: the last value of its key, and that value's line.
struct Interface {
  std::string name;
  int line = 0;
};

void RequireInterface(const Interface& interface, const char* key) {
  if (interface.line == 0) return;  // no such key: no -o option
  RequireGood(InterfaceValueProblem(interface.name),
              std::string(settings_file) + " line " +
                  std::to_string(interface.line) + " key " + key,
              interface.name);
}

// Tells the operator on standard error which file, as resolved, is wanted;
// the command's reply keeps its own short text.
void ReportMissing(const std::string& path, const char* holds) {
  std::fprintf(stderr,
               "cannot read %s: it is missing, unreadable or a folder; it "
               "must hold %s\n",
               TarvexPath(path).c_str(), holds);
}

}  // namespace

MarkRuleLoader::MarkRuleLoader() {
  Interface green;  // interface toward the internal network
  Interface red;    // interface toward the external network
  {
    File settings = OpenForReading(settings_file);
    if (!settings) {
      ReportMissing(settings_file,
                    "the interfaces GREEN_DEV (internal) and RED_DEV "
                    "(external)");
      throw Exception("settings file not exist.");
    }
    std::string line;
    for (int number = 1; ReadMarkLine(settings.get(), &line); ++number) {
      // Blanks belong to key and value: "GREEN_DEV " is another key.
      auto pair = ParseMarkLine(line);
      if (!pair) continue;
      if (KeyMatches(pair->first, "GREEN_DEV")) green = {pair->second, number};
      if (KeyMatches(pair->first, "RED_DEV")) red = {pair->second, number};
    }
  }
  // Each name is one word of its rules: "-o" followed by anything else
  // would be another rule. An unload without them rebuilds nothing.
  bool interfaces = false;
  BuildRow([&] {
    RequireInterface(green, "GREEN_DEV");
    RequireInterface(red, "RED_DEV");
    interfaces = true;
  });

  File match = OpenForReading(match_file);
  if (!match) {
    ReportMissing(match_file, "the traffic classes as MARK=CLASS lines");
    throw Exception("match file not exist.");
  }
  std::string line;
  for (int number = 1; interfaces && ReadMarkLine(match.get(), &line);
       ++number) {
    auto pair = ParseMarkLine(line);
    if (!pair) continue;
    const std::string where =
        std::string(match_file) + " line " + std::to_string(number);
    // The values keep their blanks in the rule text; only what stands
    // between them is checked. Both rules of a line keep the line as
    // their origin.
    BuildRow([&] {
      RequireGood(MarkValueProblem(pair->first), where + " MARK", pair->first);
      RequireGood(ClassValueProblem(pair->second), where + " CLASS",
                  pair->second);
      const std::string origin =
          txstate::FormatOrigin({{"match_file",
                                  "line",
                                  std::to_string(number),
                                  {{"path", match_file}}}});
      items.push_back(MarkItem("qosup", pair->first, pair->second, red.name));
      items.back().origin = origin;
      items.push_back(MarkItem("qosdn", pair->first, pair->second, green.name));
      items.back().origin = origin;
    });
  }
}
