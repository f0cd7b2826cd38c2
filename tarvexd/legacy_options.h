// Rewriting of options that the plug-in writes in the form of older iptables
// into the form that current iptables accepts. Applied only to what is
// applied: records and dry-run output keep the text as it was queued.
#ifndef TARVEX_TARVEXD_LEGACY_OPTIONS_H_
#define TARVEX_TARVEXD_LEGACY_OPTIONS_H_

#include <string>
#include <vector>

namespace tarvexd {

// Rewrites the words of one rule in place:
// - in each time match ("-m time" / "--match time", up to the next "-m",
//   "--match", "-j", "--jump", "-g" or "--goto"), "--days" becomes
//   "--weekdays", and "--kerneltz" is added right after "time" unless the
//   match already says "--kerneltz", "--localtz" or "--utc", so that the
//   window follows the gateway's local clock as the old match did;
// - a negation written after its option ("-d ! 10.1.1.1") moves in front
//   of it ("! -d 10.1.1.1"), when the option starts with '-' and the value
//   does not.
// Words that match none of these stay as they are. Returns whether any word
// changed (the rule is applied in another form than it was queued).
bool RewriteLegacyOptions(std::vector<std::string>* words);

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_LEGACY_OPTIONS_H_
