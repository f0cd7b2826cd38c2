// Reading iptables-restore's error output: which input line it refused.
// The executor drops the line named, so a wrong number loses a good line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "tarvexd/restore_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string err(reinterpret_cast<const char*>(data), size);
  const tarvexd::RestoreError error = tarvexd::ParseRestoreError(err);
  FUZZ_CHECK(error.line >= 0);
  // A line is named only where the output names it, in its own digits.
  if (error.line > 0) {
    FUZZ_CHECK(err.find("line") != std::string::npos);
    FUZZ_CHECK(err.find(std::to_string(error.line)) != std::string::npos);
  }
  // The message is one line of text, never empty.
  FUZZ_CHECK(!error.message.empty());
  FUZZ_CHECK(error.message.find('\n') == std::string::npos);

  const std::string message = tarvexd::IptablesMessage(err, "fallback");
  FUZZ_CHECK(!message.empty());
  FUZZ_CHECK(message.find('\n') == std::string::npos);
  return 0;
}
