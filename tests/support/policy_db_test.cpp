// The policy database fixture.
#include "tests/support/policy_db_test.h"

#include <utility>

namespace txtest {

void PolicyDbTest::SetUp() {
  TX_DB_OR_SKIP(db);
  db_ = std::move(db);
  db_->WriteSettings(root_);
  Prepare();
}

}  // namespace txtest
