/*
 * Writes or clears the l7rule schedule rows of one user address, depending on the loader's mode.
 * RunL7Step first expands the segment into applications; a login hands them to AddRecords, which
 * reads the time window, cuts it with FirstWindow and inserts the rows, while a logout deletes by
 * address. A segment without applications is refused before the inserts on login but after the
 * delete on logout.
 */
#include "loaders/l7_step.h"

#include <cstdio>
#include <vector>

#include "db/session.h"
#include "db/user_lookups.h"
#include "plugin/log.h"
#include "values/checked_value.h"
#include "values/row_checks.h"

namespace {

// time and weekday are read with 128-byte buffers (127 characters).
constexpr int kWindowBuffer = 128;

// Looks the window up once and uses it for all applications. An unknown time name is logged and
// adds no rows, but does not throw.
void AddRecords(UserRuleLoader& loader,
                const std::vector<GeneralRuleLoader::ItemL7>& applications,
                const std::string& time_name) {
  std::printf("&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&\n");
  std::printf("enter else if(str_slayer.find('L7') != string::npos)\n");
  const std::string window_sql =
      "select time, weekday from time_segment where tname = " +
      Quote(time_name);
  std::printf("sql_l7= %s\n", window_sql.c_str());
  Rows window =
      Select(window_sql, Named("time window lookup failed", time_name));
  if (window.count() == 0) {
    DoLog("rows == 0 for query:%s\n", window_sql.c_str());
    return;
  }
  std::string time = window.Field(0, "time", kWindowBuffer).value_or("");
  std::printf("   L7time=   %s\n", time.c_str());
  std::string weekday = window.Field(0, "weekday", kWindowBuffer).value_or("");
  std::printf("  weekday=   %s\n", weekday.c_str());
  const L7Window ends = FirstWindow(time);

  for (const GeneralRuleLoader::ItemL7& application : applications) {
    // The address does not change within the loop, so "-t" skips all inserts, though the window
    // lookup has already run.
    if (loader.userIP == "-t") continue;
    // Only a result of 1 marks the application as system defined; any other result is stored as
    // "0".
    const char* system_defined = getifSysDef(application.name) == 1 ? "1" : "0";
    const std::string insert_sql =
        "insert into l7rule (userip, l7name, starttime, endtime, week, "
        "ifSysDef) values (" +
        Quote(loader.userIP) + ", " + Quote(application.name) + ", " +
        Quote(ends.start) + ", " + Quote(ends.end) + ", " + Quote(weekday) +
        ", " + Quote(system_defined) + ")";
    std::printf("l7buf=%s\n", insert_sql.c_str());
    Execute(insert_sql, Named("schedule insert failed", application.name));
  }
}

}  // namespace

L7Window FirstWindow(const std::string& time) {
  L7Window window;
  size_t start = time.find_first_not_of('-');
  if (start == std::string::npos) return window;
  size_t dash = time.find('-', start);
  window.start = time.substr(
      start, dash == std::string::npos ? std::string::npos : dash - start);
  if (dash == std::string::npos) return window;
  size_t end = time.find_first_not_of(',', dash + 1);
  if (end == std::string::npos) return window;
  // The length is clamped by substr, so a missing ',' (npos) simply takes the rest. For
  // "08:00-12:00,14:00-18:00" end is 6 and the comma is at 11, giving the five characters "12:00".
  window.end = time.substr(end, time.find(',', end) - end);
  return window;
}

void RunL7Step(UserRuleLoader& loader, const std::string& vid,
               const std::string& time_name, const std::string& where) {
  std::vector<GeneralRuleLoader::ItemL7> applications = loader.ID2L7(vid);
  // An application reference that finds nothing would leave its schedule
  // out: a login refuses it before any row is written.
  const ValueProblem dangling = applications.empty()
                                    ? DanglingProblem("L7_segment", "lid, lgid")
                                    : ValueProblem{};
  // Comes before the address check, so a dangling segment is refused even when the address is
  // empty.
  if (loader.mode != 0) RequireGood(dangling, where, vid);
  if (loader.userIP.empty()) return;
  if (loader.mode == 1) {
    AddRecords(loader, applications, time_name);
  } else if (loader.mode == 0) {
    // Matches on the address alone, so rows added for other segments of the same user go too.
    const std::string delete_sql =
        "delete from l7rule where userip = " + Quote(loader.userIP);
    std::printf("sql_del=%s\n", delete_sql.c_str());
    Execute(delete_sql, Named("schedule delete failed", loader.userIP));
  }
  // Can still refuse only in mode 0, since other modes were checked above; a logout thus removes
  // its rows even when the segment no longer finds anything.
  RequireGood(dangling, where, vid);
}
