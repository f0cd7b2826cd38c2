// The indexes of sql/schema.sql and sql/indexes.sql: a database without
// them (as made by the schema before they came) and one with them give the
// demo's commands byte for byte the same traces, rules, programs, replies
// and l7rule rows; sql/indexes.sql brings such a database to exactly the
// indexes of the schema, may run twice, and changes no row.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/policy_db_test.h"
#include "tests/support/stubs.h"

namespace {

using txtest::ProcessResult;
using txtest::TestDatabase;
using Lines = std::vector<std::string>;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

const char kIndexes[] =
    "SELECT TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, SUB_PART "
    "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
    "AND INDEX_NAME <> 'PRIMARY' ORDER BY 1, 2, 3";

// Every row of every table, in a fixed order.
Rows AllRows(TestDatabase& db) {
  Rows all;
  for (const char* table :
       {"account", "user_policy", "service", "service_policy", "ip_segment",
        "port_segment", "L7_segment", "time_segment", "ip_filter", "l7rule"}) {
    Rows rows = db.Query(std::string("SELECT * FROM `") + table + "`");
    std::sort(rows.begin(), rows.end());
    for (auto& row : rows) {
      row.insert(row.begin(), std::string(table));
      all.push_back(row);
    }
  }
  return all;
}

// Drops every index but the primary keys: the schema as it was before.
void DropIndexes(TestDatabase& db) {
  for (const auto& row :
       db.Query("SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM "
                "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                "AND INDEX_NAME <> 'PRIMARY'")) {
    db.Exec("ALTER TABLE `" + *row[0] + "` DROP INDEX `" + *row[1] + "`");
  }
}

// A policy whose rows were added against the order of every key that an
// index could sort them by: two account rows (the last wins), layers,
// segments, group members and two windows of one name (the first counts)
// in descending order. Any index that returned rows of one key in another
// than their insertion order would show here.
const char kOrderProbe[] =
    "INSERT INTO account VALUES ('zed', 'off', 'on', '2'),"
    " ('zed', 'on', 'off', '1');"
    "INSERT INTO user_policy (user, service, time, action) VALUES"
    " ('zed', 'zz', 'zt', 'DROP'), ('zed', 'zy', 'zt', 'DROP');"
    "INSERT INTO service VALUES (9, 'zz'), (8, 'zy');"
    "INSERT INTO service_policy VALUES (9, 'port', 'zp'), (9, 'L7', 'zl'),"
    " (9, 'ip', 'zi2'), (9, 'ip', 'zi1'), (8, 'ip', 'zg');"
    "INSERT INTO ip_segment VALUES ('zi2', 'x', '0', '10.2.0.0/16'),"
    " ('zi1', 'x', '1', '10.1.0.0/16'), ('zg', NULL, '0', ''),"
    " ('zm2', 'zg', '0', '10.9.0.2'), ('zm1', 'zg', '0', '10.9.0.1');"
    "INSERT INTO port_segment VALUES ('zp', NULL, NULL, NULL),"
    " ('zp9', 'zp', 'udp', '9999'), ('zp1', 'zp', 'tcp&udp', '1111');"
    "INSERT INTO L7_segment VALUES ('zl', NULL, 'zl', '0'),"
    " ('zl9', 'zl', 'zeta', '1'), ('zl1', 'zl', 'alpha', '0');"
    "INSERT INTO time_segment VALUES ('t9', 'zt', '01:00-02:00', '6'),"
    " ('t8', 'zt', '03:00-04:00', '5')";

// What one command did: its output, reply, exit status, queued lines,
// programs and the schedule rows afterwards.
struct Step {
  int exit_code;
  std::string out;
  std::string err;
  Lines queued;
  std::vector<txtest::Call> calls;
  Rows l7rule;
  bool operator==(const Step&) const = default;
};

class IndexTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    ASSERT_EQ(
        txtest::RunProcess(
            {"cp", "-R", txtest::SourcePath("gateway/demo/."), root_.path()})
            .exit_code,
        0);
    root_.Write("/var/tarvex/userconf/.keep", "");
    bin_ = root_.Path("/stubbin");
    calls_ = root_.Path("/calls");
    record_ = root_.Path("/record");
    txtest::InstallCommandStubs(root_, bin_, calls_);
  }

  // The demo's commands (scripts/demo), in record mode, against `db`.
  std::vector<Step> PlayDemo(TestDatabase& db) {
    db.WriteSettings(root_);
    db.Exec(txtest::ReadFile(txtest::SourcePath("sql/demo.sql")));
    db.Exec(kOrderProbe);
    const Lines alice = {"-u",           "alice", "-p",
                         "192.168.1.10", "-m",    "00:16:3e:00:00:0a"};
    const Lines bob = {"-u",           "bob", "-p",
                       "192.168.1.20", "-m",  "00:16:3e:00:00:14"};
    const Lines carol = {"-u",           "carol", "-p",
                         "192.168.1.30", "-m",    "00:16:3e:00:00:1e"};
    const Lines dave = {"-u",           "dave", "-p",
                        "192.168.1.40", "-m",   "00:16:3e:00:00:28"};
    const Lines erin = {"-u", "erin", "-p", "192.168.1.100-192.168.1.120",
                        "-m", "-t"};
    const Lines frank = {"-u",           "frank", "-p",
                         "192.168.1.50", "-m",    "00:16:3e:00:00:32"};
    const Lines zed = {"-u", "zed", "-p", "192.168.1.60", "-m", "-t"};
    auto with = [](const char* command, const Lines& args) {
      Lines all = {command};
      all.insert(all.end(), args.begin(), args.end());
      return all;
    };
    const std::vector<std::pair<const char*, Lines>> steps = {
        {"off", {"loadstaticrules"}},
        {"off", {"loadmarkrules"}},
        {"off", with("loaduserrules", alice)},
        {"off", with("loaduserrules", bob)},
        {"off", with("loaduserrules", carol)},
        {"off", with("loaduserrules", dave)},
        {"off", with("loaduserrules", erin)},
        {"on", with("loaduserrules", frank)},
        {"on", with("unloaduserrules", frank)},
        {"off", with("unloaduserrules", alice)},
        {"off", with("unloaduserrules", bob)},
        {"off", with("unloaduserrules", carol)},
        {"off", with("unloaduserrules", dave)},
        {"off", with("unloaduserrules", erin)},
        {"off", with("loaduserrules", zed)},
        {"off", with("unloaduserrules", zed)},
        {"off", {"unloadmarkrules"}},
        {"off", {"unloadstaticrules"}},
    };
    std::vector<Step> played;
    for (const auto& [auth, command] : steps) {
      root_.Write("/var/tarvex/pf/settings", std::string("ENABLE=") + auth);
      std::remove(record_.c_str());
      std::remove(calls_.c_str());
      ProcessResult r = txtest::RunTxhost(command, root_,
                                          txtest::RecordRunEnv(record_, bin_));
      played.push_back(
          {r.exit_code, r.out, r.err, txtest::RecordedLines(record_),
           txtest::RecordedCalls(calls_), db.Query("SELECT * FROM l7rule")});
    }
    return played;
  }

  std::string bin_;
  std::string calls_;
  std::string record_;
};

TEST_F(IndexTest, DemoIsTheSameWithAndWithoutTheIndexes) {
  // (The demo's policy, then kOrderProbe's user logging in and out.)
  std::string why;
  std::unique_ptr<TestDatabase> old_schema = TestDatabase::Create(&why);
  ASSERT_TRUE(old_schema) << why;
  DropIndexes(*old_schema);
  ASSERT_TRUE(old_schema->Query(kIndexes).empty());
  const Rows indexes = db_->Query(kIndexes);
  ASSERT_GE(indexes.size(), 19u);

  const std::vector<Step> with = PlayDemo(*db_);
  const std::vector<Step> without = PlayDemo(*old_schema);
  ASSERT_EQ(with.size(), without.size());
  size_t lines = 0;
  for (size_t i = 0; i < with.size(); ++i) {
    EXPECT_EQ(with[i].exit_code, 0) << "step " << i << "\n" << with[i].err;
    EXPECT_EQ(with[i].out, without[i].out) << "step " << i;
    EXPECT_EQ(with[i].err, without[i].err) << "step " << i;
    EXPECT_EQ(with[i].queued, without[i].queued) << "step " << i;
    EXPECT_EQ(with[i].calls, without[i].calls) << "step " << i;
    EXPECT_EQ(with[i].l7rule, without[i].l7rule) << "step " << i;
    lines += with[i].queued.size();
  }
  EXPECT_GT(lines, 40u);  // the demo did its work

  // sql/indexes.sql on the old database: the same indexes, twice over, and
  // not a row changed.
  const Rows before = AllRows(*old_schema);
  const std::string add =
      txtest::ReadFile(txtest::SourcePath("sql/indexes.sql"));
  ASSERT_FALSE(add.empty());
  old_schema->Exec(add);
  old_schema->Exec(add);
  EXPECT_EQ(old_schema->Query(kIndexes), indexes);
  EXPECT_EQ(AllRows(*old_schema), before);
}

}  // namespace
