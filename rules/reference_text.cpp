#include "rules/reference_text.h"

std::string DayList(const std::string& weekday) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                      "Thu", "Fri", "Sat"};
  std::string list;
  // Odd positions are skipped unread, so separators are assumed, not looked for: "135" gives
  // Mon,Fri.
  for (size_t i = 0; i < weekday.size(); i += 2) {
    char c = weekday[i];
    if (c < '0' || c > '6') continue;
    list += kDays[c - '0'];
    list += ',';
  }
  // pop_back on an empty string is undefined, hence the test.
  if (!list.empty()) list.pop_back();
  return list;
}

std::string TimeWindow(const std::string& time) {
  size_t dash = time.find('-');
  if (dash == std::string::npos) return "";
  return "--timestart " + time.substr(0, dash) + " --timestop " +
         time.substr(dash + 1);
}

std::string TimeOptions(const std::optional<std::string>& time,
                        const std::optional<std::string>& weekday) {
  std::string options;
  if (time) options = TimeWindow(*time);
  if (weekday) options += " --days " + DayList(*weekday);
  return options;
}
