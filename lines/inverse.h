// The command of an iptables line, and the line that takes it back.
#ifndef TARVEX_LINES_INVERSE_H_
#define TARVEX_LINES_INVERSE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lines/line_split.h"

namespace txlines {

// What an iptables line does to its table.
enum class Action {
  kAppend,       // -A/--append CHAIN SPEC
  kInsert,       // -I/--insert CHAIN [N] SPEC
  kDelete,       // -D/--delete CHAIN SPEC (or a rule number)
  kNewChain,     // -N/--new-chain CHAIN
  kDeleteChain,  // -X/--delete-chain [CHAIN]
  kFlush,        // -F/--flush [CHAIN]
  kOther,        // any other command (-P, -R, -Z, -E, -L, ...)
  kNone,         // no command word at all
};

// The command word of `split` (a line split by SplitWords): its action and
// its index in split.words (npos for kNone). The words before it may only
// be the program name and table options ("-t TABLE", "-tTABLE", "--table
// TABLE", "--table=TABLE").
struct Command {
  Action action = Action::kNone;
  size_t index = std::string::npos;
};
Command FindCommand(const SplitResult& split);

// The line that takes back `line` ("iptables -A chain ...", as queued):
// "-A"/"-I" become "-D" (the rule number of an insert dropped, since
// "-D CHAIN N" would delete whatever rule N is by then), "-N" becomes "-X".
// Every other byte of the line is kept as it stands, blanks included, so
// the inverse of a line the plug-in wrote reads as the plug-in would have
// written its delete. nullopt for a line that cannot be split or whose
// command has no inverse (a delete, a flush, a policy: a flush is not
// undone).
[[nodiscard]] std::optional<std::string> InverseLine(std::string_view line);

}  // namespace txlines

#endif  // TARVEX_LINES_INVERSE_H_
