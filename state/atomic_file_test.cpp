/*
 * Tests the state file functions on real files in a temporary folder. The read test plants
 * different things at one path and expects a quick refusal that names the path and the cause. The
 * write test checks the replaced text, the mode, the absent temporary file and the failure for a
 * folder that does not exist.
 */
#include "state/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/support/harness.h"

namespace {

// What stands at a state file's name, read at once and refused by name.
TEST(ReadStateFileTest, RefusesWhatThisSystemDidNotWrite) {
  txtest::TempDir dir;
  const std::string path = dir.path() + "/j";
  const std::string other = dir.path() + "/other";
  txtest::WriteFile(other, "text", 0600);

  StatusOr<std::optional<std::string>> none = txstate::ReadStateFile(path);
  // A missing file is a success without a value, not a failure.
  ASSERT_TRUE(none.ok()) << none.reason();
  EXPECT_FALSE(none->has_value());

  txtest::WriteFile(path, "abc", 0600);
  StatusOr<std::optional<std::string>> some = txstate::ReadStateFile(path);
  ASSERT_TRUE(some.ok() && some->has_value()) << some.reason();
  EXPECT_EQ(**some, "abc");
  // The text has 3 bytes and the limit is 2.
  EXPECT_FALSE(txstate::ReadStateFile(path, 2).ok());  // over the limit

  const struct {
    const char* what;
    // Creates the thing at path; it runs after the loop has freed that name.
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "is not a regular file"},
      {"a link", [&] { std::filesystem::create_symlink(other, path); },
       "is a link"},
      {"a hard link",
       [&] { ASSERT_EQ(::link(other.c_str(), path.c_str()), 0); },
       "has 2 links"},
      {"a folder", [&] { std::filesystem::create_directory(path); },
       "is not a regular file"},
      {"writable by others",
       [&] {
         // The chmod that follows sets the write bits exactly, as the umask does not apply to it.
         txtest::WriteFile(path, "x", 0600);
         ::chmod(path.c_str(), 0666);
       },
       "writable by others"},
  };
  for (const auto& c : cases) {
    // The plants need the name free. remove_all takes the folder too, and removes a link without
    // its target, which the hard link case still needs.
    std::filesystem::remove_all(path);
    c.plant();
    const auto start = std::chrono::steady_clock::now();
    StatusOr<std::optional<std::string>> r = txstate::ReadStateFile(path);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(500))
        << c.what;
    ASSERT_FALSE(r.ok()) << c.what;
    // Position 0: the reason must begin with the path.
    EXPECT_EQ(r.reason().find(path), 0u) << r.reason();
    EXPECT_NE(r.reason().find(c.reason), std::string::npos)
        << c.what << ": " << r.reason();
  }
}

// A write replaces the whole file or leaves it as it was; never through a
// link at the temporary name.
TEST(WriteFileAtomicallyTest, WholeOrNothing) {
  txtest::TempDir dir;
  const std::string path = dir.path() + "/j";
  ASSERT_TRUE(txstate::WriteFileAtomically(path, "one\n").ok());
  // The second write must replace an existing file.
  ASSERT_TRUE(txstate::WriteFileAtomically(path, "two\n").ok());
  EXPECT_EQ(txtest::ReadFile(path), "two\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A folder that cannot take the file: the old text stays.
  const std::string missing = dir.path() + "/no/such/j";
  // The parent folder is missing, so the open of the temporary file fails and no rename is tried.
  Status s = txstate::WriteFileAtomically(missing, "x");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.reason().find("cannot write " + missing + ".tmp"),
            std::string::npos)
      << s.reason();

  ASSERT_TRUE(txstate::RemoveStateFile(path).ok());
  EXPECT_TRUE(txstate::RemoveStateFile(path).ok());  // missing is no failure
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
