/*
 * Compares a value with the start of the marker, ignoring case.
 */
#include "plugin/absent.h"

#include <cctype>

const char kAbsent[] = "-t";

bool NotGiven(const std::string& text) {
  if (text.size() > 2) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kAbsent[i]) {
      return false;
    }
  }
  return true;
}

bool IsAddressRange(const std::string& ip) {
  // Without the first test the markers "-" and "-t" would pass as ranges.
  return !NotGiven(ip) && ip.find('-') != std::string::npos;
}
