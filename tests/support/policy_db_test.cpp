// The policy database fixture.
#include "tests/support/policy_db_test.h"

#include <utility>

namespace txtest {

// Builds the fixture in a fixed order: the settings are written from db_, so the move comes first,
// and Prepare runs last.
void PolicyDbTest::SetUp() {
  TX_DB_OR_SKIP(db);
  db_ = std::move(db);
  db_->WriteSettings(root_);
  Prepare();
}

void PolicyDbTest::WriteMarkFiles(const std::string& settings,
                                  const std::string& match) const {
  root_.Write("/var/tarvex/ethernet/settings", settings);
  root_.Write("/var/tarvex/traffic/match", match);
}

}  // namespace txtest
