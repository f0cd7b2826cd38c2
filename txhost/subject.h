// What show and purge are about: the sessions an operator names by an
// address, a range, a MAC or a user name, and how their journals and
// rules are recognised.
#ifndef TARVEX_TXHOST_SUBJECT_H_
#define TARVEX_TXHOST_SUBJECT_H_

#include <optional>
#include <string>
#include <vector>

#include "state/journal.h"

namespace txops {

// One session's key: an address or range as the login gave it ("10.0.0.1",
// "10.0.0.1-10.0.0.9"; "10.0.0.1/32" is taken as "10.0.0.1"), or, for a
// login by MAC alone, its MAC (six groups of two lower-case hex digits).
struct Subject {
  std::string address;  // "" for a login by MAC alone
  std::string mac;      // set when address is ""

  bool by_mac() const { return address.empty(); }
  // The key of its journal and lock: the address, or "mac-" and the MAC.
  std::string key() const { return by_mac() ? "mac-" + mac : address; }
  // For messages: the address, or "MAC " and the MAC.
  std::string text() const { return by_mac() ? "MAC " + mac : address; }
  bool operator==(const Subject& other) const {
    return address == other.address && mac == other.mac;
  }
};

// `text` as a MAC in key form (six groups of one or two hex digits joined
// by ':', any case, become two lower-case digits each); nullopt otherwise.
std::optional<std::string> NormalMac(const std::string& text);

// The address `text` names with the "/32" of a single address dropped.
std::string NormalAddress(const std::string& text);

// One journal file and what it holds.
struct JournalFile {
  std::string path;
  txstate::Journal journal;
};

// Every user journal in the journal folder, by file name. Files that are
// not journals are reported on stderr and skipped; a missing folder holds
// none.
std::vector<JournalFile> AllUserJournals();

// The subject a journal is about.
Subject SubjectOf(const txstate::Journal& journal);

// What `who` names: an address or range (LooksLikeAddress), a MAC, or else
// a user name. For an address or MAC, that one subject; for a user, the
// subjects of the user's journals in `journals` (none when there are none),
// each once, in journal order. *by_user tells which.
std::vector<Subject> SubjectsOf(const std::string& who,
                                const std::vector<JournalFile>& journals,
                                bool* by_user);

// Whether the rule ("-A chain ...") is a rule of `subject`'s login: its
// source is the address or range (SourceIs), or for a login by MAC alone it
// matches the MAC ("-m mac --mac-source", any case) and has no address
// source.
bool RuleOf(const std::string& rule, const Subject& subject);

// Whether the rule names `subject` anywhere: the address as a source or a
// destination (Mentions), or the MAC.
bool RuleNames(const std::string& rule, const Subject& subject);

}  // namespace txops

#endif  // TARVEX_TXHOST_SUBJECT_H_
