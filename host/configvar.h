// The host library's reader of KEY<sep>VALUE settings files.
#ifndef TARVEX_HOST_CONFIGVAR_H_
#define TARVEX_HOST_CONFIGVAR_H_

#include <map>
#include <string>

// Reads a whole settings file at construction. Blank lines and lines whose
// first non-blank character is '#' are skipped; a line is split at the first
// separator; blanks around key and value are trimmed; one pair of matching
// quotes around the value is removed; the last occurrence of a key wins.
// The path is resolved under TARVEX_ROOT when that is set.
class ConfigVAR {
 public:
  struct ltstr {
    bool operator()(const std::string& a, const std::string& b) const {
      return a < b;
    }
  };

  // A file that cannot be read leaves the object empty (every key absent).
  ConfigVAR(const char* file, const char* separator);
  ~ConfigVAR();

  // The value stored for key, or the empty string when the key is absent.
  std::string operator[](const char* key);

 private:
  std::map<std::string, std::string, ltstr> values_;
};

#endif  // TARVEX_HOST_CONFIGVAR_H_
