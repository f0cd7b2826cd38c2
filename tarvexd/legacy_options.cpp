/*
 * Edits one rule's words in place in two passes: the first handles time matches and can lengthen
 * the vector, the second only swaps neighbouring words.
 */
#include "tarvexd/legacy_options.h"

#include <utility>

namespace tarvexd {

namespace {

bool IsMatchWord(const std::string& word) {
  return word.size() >= 2 && word[0] == '-' &&
         (word == "-m" || word == "--match");
}

// A word that ends the options of the match before it.
bool EndsMatchOptions(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  return IsMatchWord(word) || word == "-j" || word == "--jump" ||
         word == "-g" || word == "--goto";
}

bool IsOption(const std::string& word) {
  return word.size() >= 2 && word[0] == '-';
}

// Returns whether it changed a word.
bool RewriteTimeMatches(std::vector<std::string>* words) {
  std::vector<std::string>& w = *words;
  bool changed = false;
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (!IsMatchWord(w[i]) || w[i + 1] != "time") continue;
    size_t begin = i + 2;
    size_t end = begin;
    bool has_zone = false;
    for (; end < w.size() && !EndsMatchOptions(w[end]); ++end) {
      // The length is tested first so that index 1 exists; "--utc", the shortest option sought,
      // has five characters.
      if (w[end].size() < 5 || w[end][1] != '-') continue;
      if (w[end] == "--days") {
        w[end] = "--weekdays";
        changed = true;
      }
      if (w[end] == "--kerneltz" || w[end] == "--localtz" ||
          w[end] == "--utc") {
        has_zone = true;
      }
    }
    if (!has_zone) {
      w.insert(w.begin() + static_cast<std::ptrdiff_t>(begin), "--kerneltz");
      ++end;
      changed = true;
    }
    // The loop's ++i then lands on the word that ended this match: in "-m time --days Mon -m time"
    // end is 4, becomes 5 with the insertion, and the scan resumes at the second "-m".
    i = end - 1;
  }
  return changed;
}

// Returns whether it moved a negation.
bool MoveNegations(std::vector<std::string>* words) {
  std::vector<std::string>& w = *words;
  bool changed = false;
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i].size() == 1 && w[i][0] == '!' && IsOption(w[i - 1]) &&
        !IsOption(w[i + 1]) && w[i + 1] != "!") {
      std::swap(w[i - 1], w[i]);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

bool RewriteLegacyOptions(std::vector<std::string>* words) {
  // Kept in two variables because || would skip the second pass once the first had changed
  // something.
  bool times = RewriteTimeMatches(words);
  bool negations = MoveNegations(words);
  return times || negations;
}

}  // namespace tarvexd
