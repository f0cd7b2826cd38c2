/*
 * Reads each policy table over one MySQL connection, runs the shared value checks on its rows and
 * turns each refusal into a finding of the Report. A TableWalk stands for one table: Rows fetches,
 * Check catches the RefusedValue that a check throws, and the destructor writes the ok line, so
 * the walk's scope decides when that line appears. CheckPolicy goes through the tables in a fixed
 * order and ends with the mark files, which have no walk and hand their refusals straight to
 * TableWalk::Refused. CheckPolicySettings needs no database and looks only at settings files.
 */
#include "txhost/dbcheck_policy.h"

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/configvar.h"
#include "host/tarvex_root.h"
#include "values/checked_value.h"
#include "values/filter_row.h"
#include "values/mark_lines.h"
#include "values/row_checks.h"
#include "values/segment_checks.h"
#include "values/value_checks.h"

namespace txops {
namespace {

struct ResultFreer {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};

// One row by column name; nullopt for SQL NULL.
using Row = std::map<std::string, std::optional<std::string>>;

// The rows of `sql`, values whole; nullopt when it cannot run.
std::optional<std::vector<Row>> Query(MYSQL* conn, const std::string& sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) return std::nullopt;
  // The whole result is brought to the client here, so the connection is free again when Query
  // returns; the checks rely on that, as they send lookups while they loop over the rows.
  std::unique_ptr<MYSQL_RES, ResultFreer> res(mysql_store_result(conn));
  // Null also comes back for a statement that yields no result set, so only selects fit here.
  if (!res) return std::nullopt;
  const unsigned count = mysql_num_fields(res.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
  std::vector<Row> rows;
  while (MYSQL_ROW values = mysql_fetch_row(res.get())) {
    // The lengths belong to the row just fetched and must be asked for again after each fetch.
    unsigned long* lengths = mysql_fetch_lengths(res.get());
    Row row;
    for (unsigned i = 0; i < count; ++i) {
      std::optional<std::string> value;
      // SQL NULL leaves the optional empty, while an empty string becomes a present "". The
      // explicit length keeps zero bytes inside a value.
      if (values[i] != nullptr) value.emplace(values[i], lengths[i]);
      // Of two columns with the same name emplace keeps the first, so a join should select only
      // one of them.
      row.emplace(fields[i].name, std::move(value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// `text` as an SQL string literal, quotes included. Built piece by piece:
// GCC 12 misreads "'" + ... at -O3 (-Wrestrict).
std::string Quote(MYSQL* conn, const std::string& text) {
  // Escaping can double each byte and adds a closing zero: the 4 bytes of it's get a buffer of 9
  // and use 5 of them plus the zero.
  std::vector<char> buffer(text.size() * 2 + 1);
  unsigned long n =
      mysql_real_escape_string(conn, buffer.data(), text.data(), text.size());
  std::string quoted;
  quoted.reserve(n + 2);
  quoted.push_back('\'');
  quoted.append(buffer.data(), n);
  quoted.push_back('\'');
  return quoted;
}

// Folds SQL NULL and a column the query did not select into "". Where NULL has a meaning of its
// own, Value must be used instead.
std::string Text(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? "" : it->second.value_or("");
}
std::optional<std::string> Value(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? std::nullopt : it->second;
}

// The walk of one table: a FAIL per refused row (the command's own text,
// split into what it names and what it says), an ok when none is.
class TableWalk {
 public:
  TableWalk(Report* report, MYSQL* conn, std::string table)
      : report_(report), conn_(conn), table_(std::move(table)) {}

  // The rows of `sql`, or nullopt with a FAIL of the table.
  std::optional<std::vector<Row>> Rows(const std::string& sql) {
    auto rows = Query(conn_, sql);
    if (!rows) {
      report_->Fail("policy table " + table_,
                    std::string("cannot read it: ") + mysql_error(conn_));
      failed_ = true;
    }
    return rows;
  }

  // Runs the checks of one row; the first refusal becomes its FAIL.
  void Check(const std::function<void()>& checks) {
    // Counts the rows handed to Check; rows a caller skips beforehand are not in the number that
    // the ok line shows.
    ++rows_;
    try {
      checks();
    } catch (const RefusedValue& refused) {
      Refused(report_, refused.message);
      ++refused_;
    }
  }

  // Whether `sql` finds a row (a statement that cannot run counts as found,
  // and is a FAIL of the table).
  bool Finds(const std::string& sql) {
    auto rows = Rows(sql);
    // Counting a failed lookup as found keeps a dangling reference from being reported on top of
    // the FAIL that Rows has already written.
    return !rows || !rows->empty();
  }

  MYSQL* conn() const { return conn_; }

  // Runs on early returns too, which is why a failed read has to set failed_. A table without rows
  // still gets its ok, with "0 rows".
  ~TableWalk() {
    if (!failed_ && refused_ == 0) {
      report_->Ok("policy table " + table_,
                  std::to_string(rows_) + " rows as the commands read them");
    }
  }

  // Static so that the mark file and settings checks can use it without a walk. The split is at
  // the first ": ", so "a: b: c" gives "a" and "b: c"; a message without one becomes the name,
  // with an empty detail.
  static void Refused(Report* report, const std::string& message) {
    const size_t colon = message.find(": ");
    report->Fail(message.substr(0, colon),
                 colon == std::string::npos ? "" : message.substr(colon + 2));
  }

 private:
  // Report and connection are borrowed and must outlive the walk, whose destructor still writes to
  // the report.
  Report* report_;
  MYSQL* conn_;
  std::string table_;
  int rows_ = 0;
  int refused_ = 0;
  // Set by a failed lookup in Finds as well as by a failed read of the table; either one holds
  // back the ok line.
  bool failed_ = false;
};

// The names of a ','-list, empty ones dropped.
std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> names;
  size_t pos = 0;
  // For "a,,b" the rounds start at 0, 2 and 3: "a" is kept, the empty piece at 2 is dropped, "b"
  // is kept, and pos becomes 5, past the size of 4. Spaces around a name stay part of it.
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) names.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

void CheckAccounts(Report* report, MYSQL* conn) {
  TableWalk walk(report, conn, "account");
  auto rows = walk.Rows("select * from account");
  if (!rows) return;
  for (const Row& row : *rows) {
    walk.Check([&] {
      const std::string login = Text(row, "login");
      // One refusal per account: a bad ifCtl ends the row before ipbindmac is looked at.
      for (const char* column : {"ifCtl", "ipbindmac"}) {
        const std::string value = Text(row, column);
        RequireGood(AccountFlagProblem(value),
                    RowColumn("account", "login", login, column), value);
      }
    });
  }
}

void CheckPolicyRows(Report* report, MYSQL* conn) {
  TableWalk walk(report, conn, "user_policy");
  // The inner join supplies the account's level, and it leaves out policies whose user has no
  // account; those are neither counted nor checked.
  auto rows = walk.Rows(
      "select user_policy.id, user_policy.user, user_policy.service, "
      "user_policy.time, user_policy.action, account.level from user_policy "
      "join account on account.login = user_policy.user order by "
      "user_policy.id");
  if (!rows) return;
  for (const Row& row : *rows) {
    auto service = Value(row, "service");
    auto time = Value(row, "time");
    auto action = Value(row, "action");
    auto level = Value(row, "level");
    // A row with a NULL field gives no policy line: nothing is read.
    if (!service || !time || !action || !level) continue;
    walk.Check([&] {
      const std::string id = Text(row, "id");
      // The lookups below use the fields returned here, not the raw columns, and a refusal ends
      // the row before any lookup is sent.
      const PolicyFields fields =
          CheckedPolicyFields(id, Text(row, "user"),
                              PolicyFields{*service, *time, *action, *level});
      // Each name of the list gets its own lookup: "web,mail" sends two, and the first name not
      // found ends the row.
      for (const std::string& name : Names(fields.service)) {
        if (!walk.Finds("select 1 from service where sname = " +
                        Quote(conn, name))) {
          RequireGood(DanglingProblem("service", "sname"),
                      RowColumn("user_policy", "id", id, "service"), name);
        }
      }
      // Policies refer to a time segment by tname, whereas ip_filter rows refer to the same table
      // by tid.
      for (const std::string& name : Names(fields.time)) {
        if (!walk.Finds("select 1 from time_segment where tname = " +
                        Quote(conn, name))) {
          RequireGood(DanglingProblem("time_segment", "tname"),
                      RowColumn("user_policy", "id", id, "time"), name);
        }
      }
    });
  }
}

void CheckServiceRows(Report* report, MYSQL* conn) {
  TableWalk walk(report, conn, "service_policy");
  // Only rows whose srvid exists in service come through the join. Selecting service_policy.*
  // alone keeps the two srvid columns from colliding in Row.
  auto rows = walk.Rows(
      "select service_policy.* from service_policy join service on "
      "service.srvid = service_policy.srvid");
  if (!rows) return;
  for (const Row& row : *rows) {
    walk.Check([&] {
      const std::string slayer = Text(row, "slayer");
      const std::string vid = Text(row, "vid");
      // Built with an empty column name so that each check below can append the column it is
      // about.
      const std::string where =
          RowColumn("service_policy", "srvid", Text(row, "srvid"), "");
      RequireGood(ServiceLayerProblem(slayer), where + "slayer", slayer);
      const std::string v = Quote(conn, vid);
      // The layer decides which table vid points into, and the order of the tests matters: "L7"
      // wins over "port", and what contains neither is looked up in ip_segment.
      if (slayer.find("L7") != std::string::npos) {
        // vid may name a single entry (lid) or a group (lgid). An entry counts only if its lgid is
        // neither the text 'NULL' nor SQL NULL, since a comparison with SQL NULL is not true.
        if (!walk.Finds("select 1 from L7_segment where (lid = " + v +
                        " AND lgid != 'NULL') OR (lgid = " + v + ")")) {
          RequireGood(DanglingProblem("L7_segment", "lid, lgid"), where + "vid",
                      vid);
        }
      } else if (slayer.find("port") != std::string::npos) {
        if (!walk.Finds("select 1 from port_segment where pid = " + v)) {
          RequireGood(DanglingProblem("port_segment", "pid"), where + "vid",
                      vid);
        }
      } else if (!walk.Finds("select 1 from ip_segment where ipid = " + v)) {
        RequireGood(DanglingProblem("ip_segment", "ipid"), where + "vid", vid);
      }
    });
  }
}

// Each table has a block of its own, so its walk ends, and its ok line is written, before the next
// table is read.
void CheckSegments(Report* report, MYSQL* conn) {
  {
    TableWalk walk(report, conn, "ip_segment");
    auto rows = walk.Rows("select * from ip_segment");
    if (rows) {
      for (const Row& row : *rows) {
        walk.Check([&] {
          const std::string ipid = Text(row, "ipid");
          // A NULL ipgid marks the row as a group named by ipid, which needs at least one row
          // carrying that name as its ipgid. An empty string is not NULL and is checked as an
          // entry.
          if (!Value(row, "ipgid")) {
            if (!walk.Finds("select 1 from ip_segment where ipgid = " +
                            Quote(conn, ipid))) {
              RequireGood(EmptyGroupProblem("ip_segment", "ipgid"),
                          RowColumn("ip_segment", "ipid", ipid, "ipid"), ipid);
            }
            // A group row has no address to check, so its type and ipsegment are not read.
            return;
          }
          const std::string type = Text(row, "type");
          const std::string segment = Text(row, "ipsegment");
          RequireGood(SegmentTypeProblem(type),
                      RowColumn("ip_segment", "ipid", ipid, "type"), type);
          RequireGood(AddressElementProblem(segment),
                      RowColumn("ip_segment", "ipid", ipid, "ipsegment"),
                      segment);
        });
      }
    }
  }
  {
    TableWalk walk(report, conn, "port_segment");
    auto rows = walk.Rows("select * from port_segment");
    if (rows) {
      for (const Row& row : *rows) {
        walk.Check([&] {
          const std::string pid = Text(row, "pid");
          // Groups work as in ip_segment, through pgid. For an entry, protocol and port go on as
          // optionals, so the check can tell NULL from "".
          if (!Value(row, "pgid")) {
            if (!walk.Finds("select 1 from port_segment where pgid = " +
                            Quote(conn, pid))) {
              RequireGood(EmptyGroupProblem("port_segment", "pgid"),
                          RowColumn("port_segment", "pid", pid, "pid"), pid);
            }
            return;
          }
          (void)CheckedPortEntry(pid, Value(row, "protocol"),
                                 Value(row, "port"));
        });
      }
    }
  }
  {
    TableWalk walk(report, conn, "time_segment");
    auto rows = walk.Rows("select * from time_segment");
    if (rows) {
      for (const Row& row : *rows) {
        walk.Check([&] {
          CheckTimeSegment(Text(row, "tid"), Value(row, "time"),
                           Value(row, "weekday"));
        });
      }
    }
  }
}

void CheckFilter(Report* report, MYSQL* conn) {
  TableWalk walk(report, conn, "ip_filter");
  // Rows that are not active are left out, so they get no finding and do not count in the ok line.
  auto rows =
      walk.Rows("SELECT * FROM ip_filter WHERE `active` = 'on' order by fid");
  if (!rows) return;
  for (const Row& row : *rows) {
    walk.Check([&] {
      const FilterRow checked = CheckedFilterRow(
          FilterRow{Text(row, "fid"), Text(row, "protocol"), Text(row, "sip"),
                    Text(row, "sport"), Text(row, "dip"), Text(row, "dport"),
                    Text(row, "action")});
      // An empty or NULL time refers to no segment, so there is nothing to look up.
      const std::string tid = Text(row, "time");
      if (!tid.empty() &&
          !walk.Finds("select 1 from time_segment where tid = " +
                      Quote(conn, tid))) {
        RequireGood(DanglingProblem("time_segment", "tid"),
                    RowColumn("ip_filter", "fid", checked.fid, "time"), tid);
      }
      // Reached only by a row that passed the checks above. The warning does not count as a
      // refusal, so the table can have both a WARN and its ok.
      if (checked.dipNegated) {
        report->Warn(RowColumn("ip_filter", "fid", checked.fid, "dip"),
                     QuotedForMessage(Text(row, "dip")) + " " +
                         NegationMeaning(checked.dip) +
                         "; leave it so only if that is meant");
      }
    });
  }
}

// The lines of a mark file as the mark loader reads them; false (a FAIL)
// when the file cannot be read, as the commands then fail.
bool ForEachMarkLine(Report* report, const char* file,
                     const std::function<void(int, const std::string&,
                                              const std::string&)>& each) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(
      std::fopen(TarvexPath(file).c_str(), "r"), std::fclose);
  if (!in) {
    report->Fail(std::string("policy file ") + TarvexPath(file),
                 "cannot be read: the mark commands fail; create it");
    return false;
  }
  std::string line;
  // The number rises for each line read, including those that give no pair, so it matches the line
  // in the file.
  for (int number = 1; ReadMarkLine(in.get(), &line); ++number) {
    auto pair = ParseMarkLine(line);
    if (pair) each(number, pair->first, pair->second);
  }
  return true;
}

void CheckMarkFiles(Report* report) {
  const char kSettings[] = "/var/tarvex/ethernet/settings";
  const char kMatch[] = "/var/tarvex/traffic/match";
  int bad = 0;
  struct Interface {
    std::string name;
    // 0 means the key was not seen, as real lines count from 1.
    int line = 0;
  } green, red;
  bool read = ForEachMarkLine(
      report, kSettings,
      [&](int number, const std::string& key, const std::string& value) {
        // A later line with the same key overwrites the earlier one, so only the last value is
        // checked and reported.
        if (KeyMatches(key, "GREEN_DEV")) green = {value, number};
        if (KeyMatches(key, "RED_DEV")) red = {value, number};
      });
  for (const auto& [interface, key] :
       {std::pair{&green, "GREEN_DEV"}, std::pair{&red, "RED_DEV"}}) {
    if (interface->line == 0) continue;
    const ValueProblem problem = InterfaceValueProblem(interface->name);
    if (!problem) continue;
    ++bad;
    TableWalk::Refused(
        report, RefusalText(std::string(kSettings) + " line " +
                                std::to_string(interface->line) + " key " + key,
                            interface->name, problem));
  }
  // The call stands before `read` on purpose: with the operands swapped, && would skip the match
  // file whenever the settings file could not be read.
  read = ForEachMarkLine(
             report, kMatch,
             [&](int number, const std::string& mark,
                 const std::string& class_id) {
               const std::string where =
                   std::string(kMatch) + " line " + std::to_string(number);
               ValueProblem problem = MarkValueProblem(mark);
               std::string text = RefusalText(where + " MARK", mark, problem);
               // The class is looked at only when the mark is good, so a line gives at most one
               // finding.
               if (!problem) {
                 problem = ClassValueProblem(class_id);
                 text = RefusalText(where + " CLASS", class_id, problem);
               }
               if (!problem) return;
               ++bad;
               TableWalk::Refused(report, text);
             }) &&
         read;
  if (read && bad == 0) {
    report->Ok("policy mark files", "as the mark commands read them");
  }
}

}  // namespace

// The checks do not depend on each other; their order is just the order of the findings.
void CheckPolicy(Report* report, MYSQL* conn) {
  CheckAccounts(report, conn);
  CheckPolicyRows(report, conn);
  CheckServiceRows(report, conn);
  CheckSegments(report, conn);
  CheckFilter(report, conn);
  CheckMarkFiles(report);
}

void CheckPolicySettings(Report* report) {
  struct Switch {
    const char* file;
    const char* key;
  };
  const Switch kSwitches[] = {
      {"/var/tarvex/pf/settings", "ENABLE"},
      {"/var/tarvex/halvorane/settings", "ENABLE"},
      {"/var/tarvex/proxy/settings", "ENABLE"},
      {"/var/tarvex/proxy/settings", "TRANSPARENT"},
      {"/var/tarvex/p3scan/settings", "ENABLE"},
      {"/var/tarvex/sipproxy/settings", "ENABLE"},
  };
  for (const Switch& s : kSwitches) {
    ConfigVAR settings(s.file, "=");
    const std::string value = settings[s.key];
    if (IsOddSwitch(value)) {
      report->Warn(std::string(s.file) + " key " + s.key,
                   QuotedForMessage(value) +
                       " is neither \"on\" nor \"off\": read as off; write on "
                       "or off");
    }
  }
  ConfigVAR proxy("/var/tarvex/proxy/settings", "=");
  ConfigVAR halvorane("/var/tarvex/halvorane/settings", "=");
  // Whether a web proxy rule uses the port: with halvorane off, a proxy that is on but not
  // transparent gives false. Only the exact text "on" counts.
  const bool built = halvorane["ENABLE"] == "on" ||
                     (proxy["ENABLE"] == "on" && proxy["TRANSPARENT"] == "on");
  const std::string port = proxy["PROXY_PORT"];
  const ValueProblem problem = ProxyPortProblem(port);
  const std::string text =
      RefusalText("/var/tarvex/proxy/settings key PROXY_PORT", port, problem);
  // A bad port is a FAIL when a rule uses it and a WARN when none does; an empty port that no rule
  // uses gives no finding.
  if (problem && built) {
    TableWalk::Refused(report, text);
  } else if (problem && !port.empty()) {
    // Split at the first ": " as in TableWalk::Refused, which cannot serve here because it writes
    // a FAIL.
    const size_t colon = text.find(": ");
    report->Warn(
        text.substr(0, colon),
        text.substr(colon + 2) + " (no web proxy rule is built with it now)");
  }
}

}  // namespace txops
