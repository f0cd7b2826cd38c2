#include "db/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/mysql_helpers.h"
#include "loaders/static_rule_loader.h"
#include "rules/general_rule_loader.h"
#include "tests/support/db_proxy.h"
#include "tests/support/loader_testing.h"
#include "tests/support/policy_db_test.h"

namespace {

using txtest::DbProxy;
using Lines = std::vector<std::string>;

class EmptyLoader : public GeneralRuleLoader {};

// A policy database reached through a logging proxy, so that every
// statement that reaches the server can be counted.
class SessionTest : public txtest::PolicyDbTest {
 protected:
  void Prepare() override {
    proxy_ = std::make_unique<DbProxy>(db_->socket());
    root_.Write("/var/tarvex/mysql/settings",
                proxy_->SettingsText(db_->name()));
  }

  // How many times `sql` reached the server.
  long Runs(const std::string& sql) const {
    const Lines statements = proxy_->Statements();
    return std::count(statements.begin(), statements.end(), sql);
  }

  std::unique_ptr<DbProxy> proxy_;
};

// Within one session an identical SELECT reaches the server once, and its
// callers trace the same from the stored result; another session runs it
// again.
TEST_F(SessionTest, IdenticalSelectsRunOncePerSession) {
  db_->Exec(
      "INSERT INTO port_segment VALUES ('g', NULL, NULL, NULL),"
      " ('1', 'g', 'tcp&udp', '53');"
      "INSERT INTO time_segment VALUES ('1', 'work', '08:00-18:00', '1')");
  const std::string time_sql =
      "select * from time_segment where tname = 'work'";
  {
    DbScope session;
    EmptyLoader loader;
    std::vector<std::string> traces;
    for (int i = 0; i < 3; ++i) {
      traces.push_back(txtest::Stdout([&] {
        EXPECT_EQ(loader.ID2Port("g").size(), 2u);
        EXPECT_EQ(loader.ConvertTime(time_sql, "work"),
                  "--timestart 08:00 --timestop 18:00 --days Mon");
      }));
    }
    EXPECT_EQ(traces[1], traces[0]);
    EXPECT_EQ(traces[2], traces[0]);
    EXPECT_EQ(Runs("select * from port_segment where pid = 'g'"), 1);
    EXPECT_EQ(Runs("select * from port_segment where pgid = 'g'"), 1);
    EXPECT_EQ(Runs(time_sql), 1);
    EXPECT_EQ(proxy_->Connections(), 1);
  }
  {
    EmptyLoader loader;  // a session of its own
    txtest::Stdout([&] { loader.ConvertTime(time_sql); });
  }
  EXPECT_EQ(Runs(time_sql), 2);
  EXPECT_EQ(proxy_->Connections(), 2);
}

// The static filter asks for each distinct time window once, however many
// rows name it.
TEST_F(SessionTest, StaticLoaderReadsEachWindowOnce) {
  std::string rows =
      "INSERT INTO ip_filter (fid, active, protocol, action, time) VALUES ";
  for (int i = 1; i <= 40; ++i) {
    rows += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) +
            ", 'on', 'tcp', 'DROP', '" +
            (i % 3 == 0 ? std::string() : std::to_string(i % 3)) + "')";
  }
  db_->Exec(rows +
            ";INSERT INTO time_segment VALUES ('1', 'a', '08:00-09:00', '1'),"
            " ('2', 'b', '10:00-11:00', '2')");
  size_t items = 0;
  txtest::Stdout([&] {
    StaticRuleLoader loader;
    items = loader.items.size();
    EXPECT_EQ(loader.items[0].time,
              "--timestart 08:00 --timestop 09:00 --days Mon");
    EXPECT_EQ(loader.items[1].time,
              "--timestart 10:00 --timestop 11:00 --days Tue");
    EXPECT_EQ(loader.items[2].time, "");
  });
  EXPECT_EQ(items, 40u);
  long windows = 0;
  for (const std::string& sql : proxy_->Statements()) {
    if (sql.find("time_segment") != std::string::npos) ++windows;
  }
  EXPECT_EQ(windows, 3);
}

// Reading two record sets row by row, interleaved, never walks a set from
// its first row: each read is one step.
TEST_F(SessionTest, InterleavedReadsOfTwoRecordSetsAreLinear) {
  const int kRows = 3000;
  std::string ports = "INSERT INTO port_segment (pid, port) VALUES ";
  std::string times = "INSERT INTO time_segment (tid, tname) VALUES ";
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    ports += std::string(i > 0 ? "," : "") + "('p', '" + n + "')";
    times += std::string(i > 0 ? "," : "") + "('t', 'w" + n + "')";
  }
  db_->Exec(ports + ";" + times);
  DbScope session;
  Rows a = Select("select pid, port from port_segment", "a");
  Rows b = Select("select tid, tname from time_segment", "b");
  const unsigned long long before = tx_db_rowseeks();
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(a.Field(i, "port", 16), std::to_string(i));
    ASSERT_EQ(b.Field(i, "tname", 16), "w" + std::to_string(i));
    ASSERT_EQ(a.Field(i, "pid", 16), "p");  // another column, same row
  }
  EXPECT_EQ(tx_db_rowseeks() - before, 0u);
  // Going back is still right (and costs a walk).
  EXPECT_EQ(a.Field(7, "port", 16), "7");
  EXPECT_EQ(b.Field(kRows - 1, "tname", 16), "w" + std::to_string(kRows - 1));
  EXPECT_EQ(tx_db_rowseeks() - before, 1u);
}

// The connection is opened once per session: a session that could not open
// it fails every later use with the same reason, without a new attempt.
TEST_F(SessionTest, AConnectionThatCannotBeOpenedIsTriedOnce) {
  root_.Write("/var/tarvex/mysql/settings",
              "SOCKET=" + root_.Path("/no.sock") + "\nCONNECT_TIMEOUT=1\n");
  DbScope session;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(txtest::ThrownMessage([] { SessionConnection(); }),
              "canot open mysql connection");
  }
  EXPECT_EQ(txtest::ThrownMessage([] { Select("select 1", "x"); }),
            "canot open mysql connection");
}

// Writes run every time; a dry run prints them instead, on standard output
// or on the descriptor TARVEX_DRY_RUN_FD names.
TEST_F(SessionTest, WritesRunEachTimeAndADryRunPrintsThem) {
  const std::string insert =
      "insert into l7rule (userip, l7name) values ('1.2.3.4', 'ftp')";
  // Writes are one transaction: a session that ends without CommitWrites
  // (a command that failed) leaves the table as it was.
  {
    DbScope session;
    Execute(insert, "w");
  }
  EXPECT_EQ(db_->Query("SELECT * FROM l7rule").size(), 0u);
  EXPECT_EQ(Runs(insert), 1);
  {
    DbScope session;
    Execute(insert, "w");
    Execute(insert, "w");
    CommitWrites();
  }
  EXPECT_EQ(db_->Query("SELECT * FROM l7rule").size(), 2u);
  EXPECT_EQ(Runs(insert), 3);

  txtest::ScopedEnv dry_run("TARVEX_DRY_RUN", "1");
  {
    DbScope session;
    std::string out = txtest::Stdout([&] { Execute(insert, "w"); });
    EXPECT_EQ(out, "dry-run: SQL " + insert + "\n");

    const std::string file = root_.Path("/dry-run.out");
    FILE* sink = std::fopen(file.c_str(), "w");
    ASSERT_NE(sink, nullptr);
    txtest::ScopedEnv fd("TARVEX_DRY_RUN_FD", std::to_string(fileno(sink)));
    out = txtest::Stdout([&] { Execute(insert, "w"); });
    std::fclose(sink);
    EXPECT_EQ(out, "");
    EXPECT_EQ(txtest::ReadFile(file), "dry-run: SQL " + insert + "\n");
  }
  EXPECT_EQ(db_->Query("SELECT * FROM l7rule").size(), 2u);
  EXPECT_EQ(Runs(insert), 3);
}

}  // namespace
