#include "loaders/mark_rule_loader.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "host/tarvex_root.h"
#include "loaders/mark_lines.h"
#include "plugin/exception.h"
#include "plugin/paths.h"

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
  std::string green;  // interface toward the internal network
  std::string red;    // interface toward the external network
  {
    File settings = OpenForReading(settings_file);
    if (!settings) {
      ReportMissing(settings_file,
                    "the interfaces GREEN_DEV (internal) and RED_DEV "
                    "(external)");
      throw Exception("settings file not exist.");
    }
    std::string line;
    while (ReadMarkLine(settings.get(), &line)) {
      auto pair = ParseMarkLine(line);
      if (!pair) continue;
      if (KeyMatches(pair->first, "GREEN_DEV")) green = pair->second;
      if (KeyMatches(pair->first, "RED_DEV")) red = pair->second;
    }
  }

  File match = OpenForReading(match_file);
  if (!match) {
    ReportMissing(match_file, "the traffic classes as MARK=CLASS lines");
    throw Exception("match file not exist.");
  }
  std::string line;
  while (ReadMarkLine(match.get(), &line)) {
    auto pair = ParseMarkLine(line);
    if (!pair) continue;
    items.push_back(MarkItem("qosup", pair->first, pair->second, red));
    items.push_back(MarkItem("qosdn", pair->first, pair->second, green));
  }
}
