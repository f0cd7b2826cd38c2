#include "db/mysql_helpers.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "db/handles.h"
#include "tests/support/harness.h"

namespace {

using txtest::GatewayRoot;
using txtest::ScopedEnv;

const char kSettings[] = "/var/tarvex/mysql/settings";

// The raw helper's record set, owned; empty when the statement failed.
RecordSet FetchRecords(MYSQL* conn, const std::string& sql) {
  return RecordSet(tx_db_getrecords(conn, sql.c_str()));
}

// A plug-in connection to the test's own database, through the settings
// file under a TARVEX_ROOT of the test's own.
class DbHelpersTest : public ::testing::Test {
 protected:
  void Connect(const txtest::TestDatabase& db) {
    db.WriteSettings(root_);
    conn_ = OpenConnection();
    ASSERT_TRUE(conn_) << "tx_db_getmysqlconn failed with "
                       << db.SettingsText();
  }

  GatewayRoot root_;
  ScopedEnv tarvex_root_{"TARVEX_ROOT", root_.path()};
  MysqlConnection conn_;
};

TEST_F(DbHelpersTest, ColumnNamesMatchIgnoringCaseAtTheSameLength) {
  TX_DB_OR_SKIP(db);
  db->Exec("INSERT INTO account VALUES ('alice', 'on', 'off', '1')");
  Connect(*db);
  RecordSet res =
      FetchRecords(conn_.get(), "SELECT login, ifCtl, ipbindmac FROM account");
  ASSERT_TRUE(res);

  const struct {
    const char* name;
    int index;
  } cases[] = {
      {"ifCtl", 1},  {"IFCTL", 1},   {"ifctl", 1}, {"LOGIN", 0},
      {"ifCt", -1},  {"ifCtlx", -1}, {"", -1},     {"ipbindmac", 2},
      {"level", -1},  // a column of the table that the query did not select
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tx_db_getfieldindex(res.get(), c.name), c.index) << c.name;
  }
  EXPECT_EQ(tx_db_getfieldindex(nullptr, "login"), -1);

  char buf[16];
  ASSERT_NE(tx_db_getfieldbyname(res.get(), 0, "IfCtl", buf, sizeof buf),
            nullptr);
  EXPECT_STREQ(buf, "on");
}

TEST_F(DbHelpersTest, ValuesAreCutToTheBufferAndEndAtAZeroByte) {
  TX_DB_OR_SKIP(db);
  // fid, the stored value, the buffer size, what the reader gets.
  const struct {
    int fid;
    std::string sql_value;
    int size;
    std::string expected;
  } cases[] = {
      {1, "REPEAT('a', 300)", 128, std::string(127, 'a')},
      {2, "REPEAT('b', 127)", 128, std::string(127, 'b')},
      {3, "REPEAT('c', 128)", 128, std::string(127, 'c')},
      {4, "''", 128, ""},
      {5, "'xyz'", 1, ""},
      {6, "'xyz'", 2, "x"},
      {7, "CONCAT('ab', CHAR(0), 'cd')", 128, "ab"},
  };
  for (const auto& c : cases) {
    db->Exec("INSERT INTO ip_filter (fid, sip) VALUES (" +
             std::to_string(c.fid) + ", " + c.sql_value + ")");
  }
  Connect(*db);
  RecordSet res =
      FetchRecords(conn_.get(), "SELECT fid, sip FROM ip_filter ORDER BY fid");
  ASSERT_TRUE(res);
  ASSERT_EQ(RowCount(res.get()), std::size(cases));
  unsigned long long row = 0;
  for (const auto& c : cases) {
    std::string buf(static_cast<size_t>(c.size) + 8, '#');
    char* got = tx_db_getfieldbyname(res.get(), row, "sip", buf.data(), c.size);
    ASSERT_EQ(got, buf.data()) << c.sql_value;
    EXPECT_EQ(std::string(got), c.expected) << c.sql_value;
    // Nothing is written past the caller's `size` bytes.
    EXPECT_EQ(buf.substr(static_cast<size_t>(c.size)), std::string(8, '#'));
    ++row;
  }
}

TEST_F(DbHelpersTest, MissingRowOrNullClearsTheBufferMissingColumnDoesNot) {
  TX_DB_OR_SKIP(db);
  db->Exec(
      "INSERT INTO port_segment (pid, pgid, protocol, port) VALUES "
      "('1', NULL, 'tcp', '80'), ('2', NULL, 'udp', NULL)");
  Connect(*db);
  RecordSet res = FetchRecords(
      conn_.get(), "SELECT pid, pgid, port FROM port_segment ORDER BY pid");
  ASSERT_TRUE(res);
  ASSERT_EQ(RowCount(res.get()), 2u);

  const std::string untouched(16, 'x');
  const std::string zeros(16, '\0');
  const struct {
    unsigned long long row;
    const char* column;
    bool found;
    std::string buffer_after;
  } cases[] = {
      {0, "port", true, std::string("80") + std::string(14, '\0')},
      {1, "port", false, zeros},          // SQL NULL
      {0, "pgid", false, zeros},          // SQL NULL
      {2, "port", false, zeros},          // row number == row count
      {99, "port", false, zeros},         // far beyond
      {0, "protocol", false, untouched},  // not selected: no such column
      {5, "nosuch", false, untouched},
  };
  for (const auto& c : cases) {
    std::string buf = untouched;
    char* got = tx_db_getfieldbyname(res.get(), c.row, c.column, buf.data(),
                                     static_cast<int>(buf.size()));
    EXPECT_EQ(got != nullptr, c.found) << c.column << " row " << c.row;
    EXPECT_EQ(buf, c.buffer_after) << c.column << " row " << c.row;
  }
  // Rows can be visited in any order after a miss.
  EXPECT_EQ(ReadField(res.get(), 0, "pid", 8), "1");
  EXPECT_EQ(ReadField(res.get(), 1, "pid", 8), "2");
  EXPECT_EQ(ReadField(res.get(), 1, "port", 8), std::nullopt);
}

TEST_F(DbHelpersTest, TwoRecordSetsOnOneConnectionAreReadInterleaved) {
  TX_DB_OR_SKIP(db);
  db->Exec(
      "INSERT INTO service VALUES (1, 'web'), (2, 'mail'), (3, 'ftp');"
      "INSERT INTO time_segment (tid, tname) VALUES ('7', 'work'), "
      "('8', 'night')");
  Connect(*db);
  RecordSet services =
      FetchRecords(conn_.get(), "SELECT sname FROM service ORDER BY srvid");
  RecordSet times =
      FetchRecords(conn_.get(), "SELECT tname FROM time_segment ORDER BY tid");
  ASSERT_TRUE(services);
  ASSERT_TRUE(times);
  std::string seen;
  for (unsigned long long row = 0; row < 3; ++row) {
    seen += ReadField(services.get(), row, "sname", 32).value_or("?") + ",";
    seen += ReadField(times.get(), row, "tname", 32).value_or("-") + ";";
  }
  EXPECT_EQ(seen, "web,work;mail,night;ftp,-;");
}

// Rows are read one step after another where possible; whatever the order
// of the visits, and in a new record set that may take a freed one's place
// (rows of other lengths, so that they lie elsewhere), every read gives its
// own row's value.
TEST_F(DbHelpersTest, RowsReadInAnyOrderGiveTheirOwnValues) {
  TX_DB_OR_SKIP(db);
  db->Exec(
      "INSERT INTO service VALUES (1, 'a'), (2, 'bb'), (3, 'ccc'), "
      "(4, 'dddd'), (5, 'eeeee')");
  auto name = [](unsigned long long srvid) {
    return std::string(srvid, static_cast<char>('a' + srvid - 1));
  };
  Connect(*db);
  RecordSet res =
      FetchRecords(conn_.get(), "SELECT srvid, sname FROM service ORDER BY 1");
  ASSERT_TRUE(res);
  for (unsigned long long row : {0, 0, 1, 2, 2, 1, 4, 3, 4, 0}) {
    EXPECT_EQ(ReadField(res.get(), row, "sname", 8), name(row + 1));
    EXPECT_EQ(ReadField(res.get(), row, "srvid", 8), std::to_string(row + 1));
  }
  res.reset();
  for (int round = 0; round < 4; ++round) {
    const bool up = round % 2 == 0;
    RecordSet set = FetchRecords(
        conn_.get(), up ? "SELECT sname FROM service ORDER BY srvid"
                        : "SELECT sname FROM service ORDER BY srvid DESC");
    ASSERT_TRUE(set);
    EXPECT_EQ(ReadField(set.get(), 3, "sname", 8), name(up ? 4 : 2)) << round;
    EXPECT_EQ(ReadField(set.get(), 2, "sname", 8), name(3)) << round;
  }
}

TEST_F(DbHelpersTest, StatementsReportFailureAndLeaveTheConnectionUsable) {
  TX_DB_OR_SKIP(db);
  Connect(*db);
  MYSQL* conn = conn_.get();
  EXPECT_EQ(tx_db_executesql(conn, "INSERT INTO service VALUES (1, 'web')"), 0);
  EXPECT_EQ(tx_db_executesql(conn, "INSERT INTO nosuch VALUES (1)"), -1);
  EXPECT_EQ(tx_db_executesql(conn, "SELEKT 1"), -1);
  EXPECT_EQ(tx_db_executesql(conn, nullptr), -1);
  EXPECT_EQ(tx_db_executesql(nullptr, "SELECT 1"), -1);
  // A statement that returns rows, run without reading them, must not leave
  // the connection out of sync.
  EXPECT_EQ(tx_db_executesql(conn, "SELECT * FROM service"), 0);

  EXPECT_EQ(tx_db_getrecords(conn, "SELECT * FROM nosuch"), nullptr);
  EXPECT_EQ(tx_db_getrecords(conn, "DELETE FROM l7rule"), nullptr);
  EXPECT_EQ(tx_db_getrecords(nullptr, "SELECT 1"), nullptr);
  RecordSet res = FetchRecords(conn, "SELECT sname FROM service");
  ASSERT_TRUE(res);
  EXPECT_EQ(ReadField(res.get(), 0, "sname", 16), "web");

  // Empty result: a record set with no rows, not a failure.
  RecordSet none = FetchRecords(conn, "SELECT sname FROM service WHERE 0");
  ASSERT_TRUE(none);
  EXPECT_EQ(RowCount(none.get()), 0u);
  tx_db_releaserecords(nullptr);
  tx_db_releasemysqlconn(nullptr);
}

TEST_F(DbHelpersTest, QuotedValuesCannotChangeAStatement) {
  TX_DB_OR_SKIP(db);
  Connect(*db);
  const std::string hostile = "x'); DROP TABLE service; -- \\";
  ASSERT_EQ(tx_db_executesql(conn_.get(), ("INSERT INTO service VALUES (1, " +
                                           SqlQuote(conn_.get(), hostile) + ")")
                                              .c_str()),
            0);
  auto rows = db->Query("SELECT sname FROM service");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], hostile);
  EXPECT_EQ(SqlQuote(nullptr, "it's"), "'it\\'s'");
}

TEST_F(DbHelpersTest, BadSettingsGiveNoConnection) {
  TX_DB_OR_SKIP(db);
  const std::string missing_socket = root_.Path("/run/no-such-mysql.sock");
  // Each failure names what the operator must look at, never the password.
  const struct {
    std::string settings;
    std::string reason;
  } cases[] = {
      {"SOCKET=" + missing_socket + "\nDBNAME=" + db->name() +
           "\nPASSWORD=pw-secret\n",
       "cannot connect to root@localhost socket " + missing_socket},
      {"SOCKET=" + db->socket() + "\nDBNAME=tx_no_such_database\n",
       "cannot select database tx_no_such_database on root@localhost"},
      {"SOCKET=" + db->socket() + "\nDBNAME=" + db->name() +
           "\nUSERNAME=tx_no_such_user\nPASSWORD=pw-secret\n",
       "cannot connect to tx_no_such_user@localhost socket " + db->socket()},
  };
  for (const auto& c : cases) {
    root_.Write(kSettings, c.settings);
    auto start = std::chrono::steady_clock::now();
    MysqlConnection conn = OpenConnection();
    EXPECT_FALSE(conn) << c.settings;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
        << c.settings;
    EXPECT_NE(LastConnectionError().find(c.reason), std::string::npos)
        << LastConnectionError();
    EXPECT_EQ(LastConnectionError().find("pw-secret"), std::string::npos);
  }
  // A settings file that is there but cannot be read gives no connection,
  // rather than one with the defaults, which could reach another server.
  const std::string path = root_.Path(kSettings);
  std::remove(path.c_str());
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  EXPECT_FALSE(OpenConnection());
  EXPECT_EQ(LastConnectionError(),
            "settings file " + path + " is not a regular file");
  ::rmdir(path.c_str());

  // The same file with the right values connects: the cases above failed
  // for the reason they name.
  db->WriteSettings(root_);
  EXPECT_TRUE(OpenConnection());
  EXPECT_EQ(LastConnectionError(), "");
}

// A server that accepts the connection but never speaks: the connect
// timeout must end the attempt, not hang the host.
TEST_F(DbHelpersTest, SilentServerFailsWithinTheConnectTimeout) {
  txtest::TempDir dir;
  std::string path = dir.path() + "/silent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0);
  ASSERT_EQ(::listen(listener, 4), 0);

  root_.Write(kSettings, "SOCKET=" + path + "\nCONNECT_TIMEOUT=1\n");
  auto start = std::chrono::steady_clock::now();
  MysqlConnection conn = OpenConnection();
  auto took = std::chrono::steady_clock::now() - start;
  ::close(listener);
  EXPECT_FALSE(conn);
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
