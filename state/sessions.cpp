/*
 * Finds the user journals that a new login displaces, and writes and reads the marker of a
 * displaced session. JournalsToTakeOver lists the journal folder, reads each candidate and matches
 * it by address text, address range or MAC; it only reports and changes no file.
 * WriteReplacedMarker and ReadReplacedBy share the header and the "by" line, so their formats must
 * change together.
 */
#include "state/sessions.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "state/atomic_file.h"
#include "state/mac_key.h"

namespace txstate {

namespace {

constexpr char kMarkerHeader[] = "sysrulesloader replaced 1";

// The value of dotted quad `text`, or nullopt.
std::optional<uint32_t> QuadValue(const std::string& text) {
  uint32_t value = 0;
  int octets = 0;
  size_t pos = 0;
  while (octets < 4) {
    size_t end = pos;
    uint32_t octet = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' &&
           end - pos < 3) {
      octet = octet * 10 + uint32_t(text[end] - '0');
      ++end;
    }
    if (end == pos || octet > 255) return std::nullopt;
    value = value << 8 | octet;
    ++octets;
    pos = end;
    if (octets < 4) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  // Refuses trailing text: "10.0.0.1234" stops after 123 with the "4" left over.
  if (pos != text.size()) return std::nullopt;
  return value;
}

// "-t" stands for no value just as "" does, so two sessions that both lack an address never match
// on it.
bool Given(const std::string& value) { return !value.empty() && value != "-t"; }

// Whether a session at `theirs` covers the address `ours`: the same text,
// or a range "A-B" that contains it.
bool AddressCovers(const std::string& theirs, const std::string& ours) {
  if (!Given(theirs) || !Given(ours)) return false;
  if (theirs == ours) return true;
  const size_t dash = theirs.find('-');
  if (dash == std::string::npos || ours.find('-') != std::string::npos) {
    return false;
  }
  std::optional<uint32_t> low = QuadValue(theirs.substr(0, dash));
  std::optional<uint32_t> high = QuadValue(theirs.substr(dash + 1));
  std::optional<uint32_t> one = QuadValue(ours);
  return low && high && one && *low <= *one && *one <= *high;
}

}  // namespace

std::vector<FoundJournal> JournalsToTakeOver(
    const std::string& user, const std::string& address, const std::string& mac,
    std::vector<std::string>* skipped) {
  std::vector<std::string> names;
  const std::string dir = JournalDir();
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (d) {
    while (dirent* entry = readdir(d.get())) {
      const std::string name = entry->d_name;
      // Keeps out the markers ("replaced_...") and the static and marks journals, which share this
      // folder.
      if (name.rfind("user_", 0) != 0) continue;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
        continue;
      }
      names.push_back(name);
    }
  }
  // readdir promises no order; sorting the names gives the path order that callers are told of.
  std::sort(names.begin(), names.end());
  const std::optional<std::string> our_mac =
      Given(mac) ? NormalisedMac(mac) : std::nullopt;
  std::vector<FoundJournal> found;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    StatusOr<std::optional<Journal>> read = ReadJournalFile(path);
    // One unreadable journal does not stop the search; its reason goes to `skipped`, which must
    // not be null.
    if (!read.ok()) {
      skipped->push_back(read.reason());
      continue;
    }
    if (!read->has_value()) continue;
    Journal& j = **read;
    if (j.user == user) continue;
    const std::optional<std::string> their_mac =
        Given(j.mac) ? NormalisedMac(j.mac) : std::nullopt;
    // Both MACs must be present, because two empty optionals compare equal and would match any two
    // sessions without a MAC.
    const bool same_mac = our_mac && their_mac && *our_mac == *their_mac;
    if (AddressCovers(j.address, address) || same_mac) {
      found.push_back({path, std::move(j)});
    }
  }
  return found;
}

std::string ReplacedMarkerName(const std::string& name,
                               const std::string& key) {
  // EncodeStateName writes "_" as "%5F", so the separators stay distinct: name "a_b" with key "c"
  // cannot collide with name "a" and key "b_c".
  return "replaced_" + EncodeStateName(name) + "_" + EncodeStateName(key);
}

Status WriteReplacedMarker(const std::string& path, const std::string& name,
                           const std::string& address, const std::string& by) {
  return WriteFileAtomically(path, std::string(kMarkerHeader) + "\nuser " +
                                       EscapeJournalText(name) + "\naddress " +
                                       EscapeJournalText(address) + "\nby " +
                                       EscapeJournalText(by) + "\n");
}

StatusOr<std::optional<std::string>> ReadReplacedBy(const std::string& path) {
  StatusOr<std::optional<std::string>> text = ReadStateFile(path);
  if (!text.ok()) return text.status();
  if (!text->has_value()) return std::optional<std::string>();
  const std::string& t = **text;
  const size_t by = t.find("\nby ");
  if (t.rfind(kMarkerHeader, 0) != 0 || by == std::string::npos) {
    return Status::Error(path +
                         " is not a marker of a replaced session; remove it");
  }
  // The 4 is the length of "\nby ". For "\nby alice\n" found at 0, the end is 9 and the name is 5
  // characters long; without a final line break the name runs to the end of the text.
  const size_t end = t.find('\n', by + 4);
  std::optional<std::string> name = UnescapeJournalText(t.substr(
      by + 4, end == std::string::npos ? std::string::npos : end - by - 4));
  if (!name) {
    return Status::Error(path +
                         " is not a marker of a replaced session; remove it");
  }
  return std::optional<std::string>(*name);
}

}  // namespace txstate
