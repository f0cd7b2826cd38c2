// The one exception type of the plug-in: loader constructors throw it by
// value, every command catches it by reference and reports its message.
#ifndef TARVEX_PLUGIN_EXCEPTION_H_
#define TARVEX_PLUGIN_EXCEPTION_H_

#include <string>
#include <utility>

class Exception {
 public:
  explicit Exception(std::string text) : message(std::move(text)) {}

  std::string message;
};

#endif  // TARVEX_PLUGIN_EXCEPTION_H_
