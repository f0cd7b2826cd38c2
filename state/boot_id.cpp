/*
 * Reads the boot id in a function-local static, so even a failed read's "" stays for the process.
 */
#include "state/boot_id.h"

#include <fstream>

namespace txstate {

const std::string& BootId() {
  static const std::string id = [] {
    std::string text;
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::getline(in, text);
    return in ? text : std::string();
  }();
  return id;
}

}  // namespace txstate
