/*
 * Resolves the state folder's paths, encodes free text into file name parts, and creates and
 * checks the folders. The journal and lock paths both derive from StateDir(), so they move with
 * it.
 */
#include "state/state_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/tarvex_root.h"

namespace txstate {

std::string StateDir() { return TarvexPath(kStateDir); }
std::string JournalDir() { return StateDir() + "/journal"; }
std::string LockDir() { return StateDir() + "/lock"; }

std::string EncodeStateName(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes into kHex.
  for (unsigned char c : text) {
    // "%" is not plain and becomes "%25", so different texts never share a name; "/" becomes "%2F"
    // and cannot start a subfolder.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Status EnsureStateDirs() {
  const std::string root = StateDir();
  // The parents of the state folder may be missing in a fresh TARVEX_ROOT.
  for (size_t slash = root.find('/', 1); slash != std::string::npos;
       slash = root.find('/', slash + 1)) {
    const std::string parent = root.substr(0, slash);
    // A failure here only ends the loop; if the state folder is then missing, its own mkdir below
    // fails and reports the error.
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) break;
  }
  // The root comes first and is fully checked before anything is made inside it.
  for (const std::string& dir : {root, JournalDir(), LockDir()}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::Error("cannot create " + dir + ": " +
                           std::strerror(errno));
    }
    struct stat st;
    // mkdir also reports EEXIST for a link or a file, so the type is checked here; lstat looks at
    // a link itself, where stat would follow it.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Status::Error(dir +
                           " is not a folder (a link or a file stands there)");
    }
    // Whoever can write it can swap journals and lock files.
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Status::Error(
          dir +
          " can be written by others than the daemon's user: chown it to "
          "that user and chmod 0700 it");
    }
  }
  return Status();
}

}  // namespace txstate
