// The running kernel's boot id: what tells a journal written since the last
// boot from one of an earlier boot.
#ifndef TARVEX_STATE_BOOT_ID_H_
#define TARVEX_STATE_BOOT_ID_H_

#include <string>

namespace txstate {

// The boot id of /proc/sys/kernel/random/boot_id, read once per process (it
// cannot change while the process runs), or "" when it cannot be read.
const std::string& BootId();

}  // namespace txstate

#endif  // TARVEX_STATE_BOOT_ID_H_
