// The weekday and time-window texts of a time segment: the day list and the
// window options of the time match, and the first window that the layer-7
// schedule records.
//
// Input: the time text, a line feed, the weekday text. Without a line feed
// the weekday is NULL; a time of exactly "NULL" is NULL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "loaders/l7_step.h"
#include "rules/reference_text.h"

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

void CheckDayList(const std::string& weekday) {
  const std::string list = DayList(weekday);
  // One name per day digit at an even position, in order, repetitions kept.
  std::vector<std::string> expected;
  for (size_t i = 0; i < weekday.size(); i += 2) {
    if (weekday[i] >= '0' && weekday[i] <= '6') {
      expected.push_back(kDays[weekday[i] - '0']);
    }
  }
  FUZZ_CHECK(list == fuzz::Join(expected, ","));
  if (!list.empty()) {
    FUZZ_CHECK(list.front() != ',' && list.back() != ',');
    FUZZ_CHECK(list.find(",,") == std::string::npos);
  }
  // Characters at odd positions are never read.
  std::string other = weekday;
  for (size_t i = 1; i < other.size(); i += 2) other[i] = '3';
  FUZZ_CHECK(DayList(other) == list);
  // The list of an even-length head followed by a tail is the two lists
  // joined.
  const size_t half = (weekday.size() / 2) & ~size_t{1};
  const std::string head = DayList(weekday.substr(0, half));
  const std::string tail = DayList(weekday.substr(half));
  std::string joined = head;
  if (!head.empty() && !tail.empty()) joined += ',';
  joined += tail;
  FUZZ_CHECK(joined == list);
}

void CheckTimeWindow(const std::string& time) {
  const std::string window = TimeWindow(time);
  if (time.find('-') == std::string::npos) {
    FUZZ_CHECK(window.empty());
    return;
  }
  // "--timestart A --timestop B" with A "-" B == time and no '-' in A.
  const std::string kStart = "--timestart ";
  const std::string kStop = " --timestop ";
  FUZZ_CHECK(window.compare(0, kStart.size(), kStart) == 0);
  size_t stop = window.find(kStop, kStart.size());
  FUZZ_CHECK(stop != std::string::npos);
  const std::string start_text =
      window.substr(kStart.size(), stop - kStart.size());
  const std::string stop_text = window.substr(stop + kStop.size());
  FUZZ_CHECK(start_text.find('-') == std::string::npos);
  FUZZ_CHECK(start_text + "-" + stop_text == time);
}

void CheckFirstWindow(const std::string& time) {
  const L7Window window = FirstWindow(time);
  FUZZ_CHECK(window.start.find('-') == std::string::npos);
  FUZZ_CHECK(window.end.find(',') == std::string::npos);
  // time == '-'* start ['-' ','* end [',' rest]]
  size_t pos = time.find_first_not_of('-');
  if (pos == std::string::npos) {
    FUZZ_CHECK(window.start.empty() && window.end.empty());
    return;
  }
  FUZZ_CHECK(!window.start.empty());
  FUZZ_CHECK(time.compare(pos, window.start.size(), window.start) == 0);
  pos += window.start.size();
  if (pos == time.size()) {
    FUZZ_CHECK(window.end.empty());
    return;
  }
  FUZZ_CHECK(time[pos] == '-');
  pos = time.find_first_not_of(',', pos + 1);
  if (pos == std::string::npos) {
    FUZZ_CHECK(window.end.empty());
    return;
  }
  FUZZ_CHECK(!window.end.empty());
  FUZZ_CHECK(time.compare(pos, window.end.size(), window.end) == 0);
  pos += window.end.size();
  FUZZ_CHECK(pos == time.size() || time[pos] == ',');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string time_text = input.substr(0, newline);
  std::optional<std::string> time;
  if (time_text != "NULL") time = time_text;
  std::optional<std::string> weekday;
  if (newline != std::string::npos) weekday = input.substr(newline + 1);

  CheckTimeWindow(time_text);
  CheckFirstWindow(time_text);
  if (weekday) CheckDayList(*weekday);

  // The options are the window (for a present time) and, for a present
  // weekday, even an empty one, " --days " with its list.
  std::string expected = time ? TimeWindow(*time) : "";
  if (weekday) expected += " --days " + DayList(*weekday);
  FUZZ_CHECK(TimeOptions(time, weekday) == expected);
  return 0;
}
