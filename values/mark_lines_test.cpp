/*
 * Pins down how a mark line splits into key and value, which keys count as a match for a device
 * name, and how lines come off a stream. Two tests run tables of literal cases. The third writes a
 * temporary file and reads it back until the reader reports the end.
 */
#include "values/mark_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pair = std::pair<std::string, std::string>;

// A run of '=' acts as one separator and pieces after the second are dropped, so "==a==b==" gives
// a and b. Blanks stay part of the key and the value.
TEST(ParseMarkLineTest, Cases) {
  struct Case {
    const char* line;
    std::optional<Pair> expected;
  } cases[] = {
      {"1=1:10\n", Pair{"1", "1:10"}},
      {"1=1:10\r\n", Pair{"1", "1:10"}},
      {"1=1:10", Pair{"1", "1:10"}},
      {"GREEN_DEV=eth0=x\n", Pair{"GREEN_DEV", "eth0"}},
      {"==a==b==\n", Pair{"a", "b"}},
      {" key = value \n", Pair{" key ", " value "}},
      {"GREEN_DEV=\n", std::nullopt},
      {"=eth0\n", std::nullopt},  // a value without key is one piece
      {"no equals sign\n", std::nullopt},
      {"\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseMarkLine(c.line), c.expected) << '"' << c.line << '"';
  }
}

// The cases pin a case-sensitive prefix rule: "G" matches "GREEN_DEV", while "GREEN_DEVX" is
// longer than the name and fails.
TEST(KeyMatchesTest, Cases) {
  struct Case {
    const char* key;
    bool green;
    bool red;
  } cases[] = {
      {"GREEN_DEV", true, false},   {"GREEN", true, false},
      {"GREEN_", true, false},      {"G", true, false},
      {"RED_DEV", false, true},     {"RED", false, true},
      {"GREEN_DEVX", false, false}, {"green_dev", false, false},
      {" GREEN_DEV", false, false}, {"BLUE_DEV", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyMatches(c.key, "GREEN_DEV"), c.green) << c.key;
    EXPECT_EQ(KeyMatches(c.key, "RED_DEV"), c.red) << c.key;
  }
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// No cut: a line is read whole, so a long value is never shortened into a
// different one (the mark loader then judges the whole value).
TEST(ReadMarkLineTest, LinesAreReadWhole) {
  std::unique_ptr<FILE, FileCloser> file(std::tmpfile());
  ASSERT_TRUE(file);
  const std::string long_line = "7=" + std::string(2000, 'x');
  // The explicit length 18 carries the text past its zero byte; without it the string would end
  // after "3=1:1".
  const std::string text =
      "1=1:10\r\n" + long_line + std::string("\n3=1:1\0junk\n2=1:20", 18);
  std::fwrite(text.data(), 1, text.size(), file.get());
  // The stream was just written, so it must be repositioned before it can be read.
  std::rewind(file.get());

  std::vector<std::string> lines;
  std::string line;
  while (ReadMarkLine(file.get(), &line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "1=1:10\r\n");
  EXPECT_EQ(lines[1], long_line + "\n");
  EXPECT_EQ(lines[2], std::string("3=1:1\0junk\n", 11));
  EXPECT_EQ(lines[3], "2=1:20");  // the last line needs no line end
}

}  // namespace
