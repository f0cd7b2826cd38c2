// Resolution of the gateway's fixed absolute paths under TARVEX_ROOT.
//
// Shared by the host library and the plug-in so that both see one file tree:
// with TARVEX_ROOT=/tmp/gw, "/var/tarvex/pf/settings" is opened as
// "/tmp/gw/var/tarvex/pf/settings". Without TARVEX_ROOT (or with it empty)
// the path is used as it stands.
#ifndef TARVEX_HOST_TARVEX_ROOT_H_
#define TARVEX_HOST_TARVEX_ROOT_H_

#include <cstdlib>
#include <string>

inline std::string TarvexPath(const std::string& path) {
  const char* root = std::getenv("TARVEX_ROOT");
  if (root == nullptr || *root == '\0' || path.empty() || path[0] != '/') {
    return path;
  }
  std::string resolved(root);
  while (!resolved.empty() && resolved.back() == '/') resolved.pop_back();
  return resolved + path;
}

#endif  // TARVEX_HOST_TARVEX_ROOT_H_
