// The reader of the per-user policy file: records cut at line feeds or at
// the record limit, fields split at blanks and line ends, and the service
// and time lists split at commas.
//
// Input: the file's text. When the first byte is 0x01, the second byte n
// gives a repeat count: the rest of the input is repeated n + 1 times (up
// to a little over two records' worth), so that records beyond the record
// limit are reached with small inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "db/user_lookups.h"
#include "fuzz/fuzz_check.h"
#include "loaders/user_rule_loader.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

bool IsFieldSeparator(char c) { return c == ' ' || c == '\r' || c == '\n'; }

void CheckFields(const std::string& record) {
  const std::vector<std::string> fields = SplitPolicyRecord(record);
  // Fields are never empty and hold no separator (a tab is no separator);
  // the record is its fields with separators around and between them.
  size_t pos = 0;
  for (const std::string& field : fields) {
    FUZZ_CHECK(!field.empty());
    for (char c : field) FUZZ_CHECK(!IsFieldSeparator(c));
    size_t start = record.find_first_not_of(" \r\n", pos);
    FUZZ_CHECK(start != std::string::npos);
    FUZZ_CHECK(record.compare(start, field.size(), field) == 0);
    pos = start + field.size();
    FUZZ_CHECK(pos == record.size() || IsFieldSeparator(record[pos]));
  }
  FUZZ_CHECK(record.find_first_not_of(" \r\n", pos) == std::string::npos);

  // The service and time lists: names in order, never empty, no comma.
  for (size_t i = 0; i < fields.size() && i < 2; ++i) {
    const std::vector<std::string> names = split_time_service(fields[i]);
    FUZZ_CHECK(names == fuzz::NonEmptyPieces(fields[i], ','));
    for (const std::string& name : names) {
      FUZZ_CHECK(!name.empty() && name.find(',') == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size >= 2 && data[0] == 0x01) {
    const std::string body = text.substr(2);
    text.clear();
    // Two records and a bit are enough to show the cut.
    for (int i = 0; i <= data[1] && text.size() < 2 * kPolicyRecordLimit + 100;
         ++i) {
      text += body;
    }
  }
  if (text.empty()) return 0;  // fmemopen takes no empty buffer

  std::unique_ptr<FILE, FileCloser> file(
      fmemopen(text.data(), text.size(), "r"));
  FUZZ_CHECK(file);
  std::vector<std::string> records;
  std::string record;
  while (ReadPolicyRecord(file.get(), &record)) records.push_back(record);

  // The records are the file, in order, nothing lost or doubled; each is
  // one line or the limit's worth of a longer one.
  std::string joined;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    FUZZ_CHECK(!r.empty() && r.size() <= kPolicyRecordLimit);
    const size_t newline = r.find('\n');
    FUZZ_CHECK(newline == std::string::npos || newline == r.size() - 1);
    if (i + 1 < records.size()) {
      FUZZ_CHECK(newline != std::string::npos ||
                 r.size() == kPolicyRecordLimit);
    }
    joined += r;
  }
  FUZZ_CHECK(joined == text);
  for (const std::string& r : records) CheckFields(r);
  return 0;
}
