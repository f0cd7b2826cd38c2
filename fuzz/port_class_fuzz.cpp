// The blocked-port check's classification of one port value (A_B): a range
// "a:b" marks the well-known ports inside it, any other value the port it
// equals. Group references (a leading part of "NULL") need the database and
// are left to the tests that have one.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "proxy/proxy_loader.h"

namespace {

struct Watched {
  unsigned long number;
  int ProxyLoader::*flag;
};
// In ascending port order.
const Watched kWatched[] = {
    {25, &ProxyLoader::block25},     {80, &ProxyLoader::block80},
    {110, &ProxyLoader::block110},   {1863, &ProxyLoader::block1863},
    {5050, &ProxyLoader::block5050}, {5060, &ProxyLoader::block5060},
    {5190, &ProxyLoader::block5190}, {6667, &ProxyLoader::block6667},
};

bool IsGroupReference(const std::string& port) {
  const std::string kNull = "null";
  if (port.size() > kNull.size()) return false;
  for (size_t i = 0; i < port.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(port[i])) != kNull[i]) {
      return false;
    }
  }
  return true;
}

// The number of a decimal text of at most 18 digits.
bool SmallNumber(const std::string& text, unsigned long long* value) {
  if (text.empty() || text.size() > 18) return false;
  *value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

std::vector<bool> Flags(const ProxyLoader& loader) {
  std::vector<bool> flags;
  for (const Watched& w : kWatched) flags.push_back(loader.*w.flag != 0);
  return flags;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A_B traces every value on standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string port(reinterpret_cast<const char*>(data), size);
  if (IsGroupReference(port)) return 0;

  ProxyLoader loader;
  FUZZ_CHECK(loader.A_B(port, "pid") == 0);
  const std::vector<bool> flags = Flags(loader);
  for (const Watched& w : kWatched) {
    FUZZ_CHECK(loader.*w.flag == 0 || loader.*w.flag == 1);
  }

  const size_t colon = port.find(':');
  if (colon == std::string::npos) {
    // A single port marks the one port whose decimal text it is, or none.
    for (size_t i = 0; i < flags.size(); ++i) {
      FUZZ_CHECK(flags[i] == (port == std::to_string(kWatched[i].number)));
    }
  } else {
    // A range marks the watched ports of one interval: never two with an
    // unmarked one between them.
    auto first = std::find(flags.begin(), flags.end(), true);
    auto last = std::find(flags.rbegin(), flags.rend(), true).base();
    if (first != flags.end()) {
      FUZZ_CHECK(std::all_of(first, last, [](bool f) { return f; }));
    }
    // "low:high" with plain numbers marks exactly the ports in [low, high].
    unsigned long long low = 0, high = 0;
    if (SmallNumber(port.substr(0, colon), &low) &&
        SmallNumber(port.substr(colon + 1), &high)) {
      for (size_t i = 0; i < flags.size(); ++i) {
        const unsigned long long p = kWatched[i].number;
        FUZZ_CHECK(flags[i] == (low <= p && p <= high));
      }
    }
  }

  // Flags are only ever set: a loader with every flag set keeps them all.
  ProxyLoader full;
  for (const Watched& w : kWatched) full.*w.flag = 1;
  FUZZ_CHECK(full.A_B(port, "pid") == 0);
  for (const Watched& w : kWatched) FUZZ_CHECK(full.*w.flag == 1);
  return 0;
}
