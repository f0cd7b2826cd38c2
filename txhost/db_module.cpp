/*
 * Reaches the database through functions looked up by name in a separately loaded module.
 * DeleteL7Rule and CountL7Rule both get their function from DbModuleSymbol, call it, and turn its
 * zero or nonzero result into a value or an error.
 */
#include "txhost/db_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace txops {

namespace {

// Keeps the closing slash, so the module name can be appended directly.
std::string ExecutableDir() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string path(buf.data(), size_t(n));
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

void* DbModuleSymbol(const char* name, std::string* error) {
  const std::string module = ExecutableDir() + "libtxhost_dbcheck.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Without a handle dlsym is skipped, so dlerror below still explains the failed load.
  void* symbol = handle == nullptr ? nullptr : dlsym(handle, name);
  if (symbol == nullptr) {
    const char* why = dlerror();
    *error = "cannot load " + module + " (" +
             (why != nullptr ? why : "no such symbol") +
             "): reinstall the package";
  }
  return symbol;
}

::StatusOr<long> DeleteL7Rule(const std::vector<std::string>& addresses,
                              bool dry_run) {
  using DeleteFunction =
      int (*)(const std::vector<std::string>*, int, long*, std::string*);
  std::string error;
  // The cast is unchecked: the type must match txhost_delete_l7rule in txhost/dbcheck.cpp.
  auto remove = reinterpret_cast<DeleteFunction>(
      DbModuleSymbol("txhost_delete_l7rule", &error));
  if (remove == nullptr) return ::Status::Error(error);
  long rows = 0;
  if (remove(&addresses, dry_run ? 1 : 0, &rows, &error) != 0) {
    return ::Status::Error(error);
  }
  return rows;
}

::StatusOr<std::vector<std::pair<std::string, long>>> CountL7Rule() {
  using Rows = std::vector<std::pair<std::string, long>>;
  using CountFunction = int (*)(Rows*, std::string*);
  std::string error;
  auto count = reinterpret_cast<CountFunction>(
      DbModuleSymbol("txhost_count_l7rule", &error));
  if (count == nullptr) return ::Status::Error(error);
  Rows rows;
  // A nonzero result means the module has set error; rows are then dropped.
  if (count(&rows, &error) != 0) return ::Status::Error(error);
  return rows;
}

}  // namespace txops
