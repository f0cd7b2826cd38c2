// Origins written and read back, and texts that are not origins.
#include "state/origin.h"

#include <gtest/gtest.h>

namespace {

using txstate::FormatOrigin;
using txstate::OriginRow;
using txstate::ParseOrigin;

TEST(OriginTest, RowsReadBackAsWritten) {
  const std::vector<std::vector<OriginRow>> cases = {
      {},
      {{"ip_filter", "fid", "12", {}}},
      {{"user_policy",
        "id",
        "3",
        {{"user", "alice"}, {"service", "web"}, {"action", "DROP"}}},
       {"ip_segment", "ipid", "4", {{"ipgid", "9"}}},
       {"time_segment", "tname", "work", {}}},
      // Every character that the form uses, and a value that is empty.
      {{"odd table", "k=y", "a b;c=d%e\nf\x7f", {{"n;m", ""}}}},
  };
  // The first case has no rows, so an empty origin must read back as an empty list and not as
  // nullopt.
  for (const auto& rows : cases) {
    const std::string text = FormatOrigin(rows);
    // The last case holds a raw line break, which would split the journal line that keeps the
    // origin, so it must come out escaped.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    auto back = ParseOrigin(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, rows) << text;
  }
  EXPECT_EQ(FormatOrigin({{"ip_filter", "fid", "12", {}},
                          {"time_segment", "tid", "2", {}}}),
            "ip_filter fid=12;time_segment tid=2");
}

TEST(OriginTest, TextsThatAreNoOrigin) {
  // Among the faults are a key without "=", an empty key or table, an escape cut short ("1%2") or
  // not hex ("%zz"), an empty row after the last ";" and a further column without "=".
  for (const char* text :
       {"ip_filter", "ip_filter fid", "ip_filter =12", " fid=12",
        "ip_filter fid=1%2", "ip_filter fid=%zz", "a b=c;", "a b=c d"}) {
    EXPECT_FALSE(ParseOrigin(text).has_value()) << text;
  }
}

}  // namespace
