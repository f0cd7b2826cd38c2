// Pure preparation of queued iptables lines for iptables-restore: checking a
// line, finding its table, grouping a commit by table, and rendering words
// so that iptables-restore reads the same words back.
#ifndef TARVEX_TARVEXD_RESTORE_INPUT_H_
#define TARVEX_TARVEXD_RESTORE_INPUT_H_

#include <string>
#include <string_view>
#include <vector>

namespace tarvexd {

// One queued line, checked and taken apart.
struct ParsedLine {
  bool ok = false;
  std::string error;               // why the line is refused, when !ok
  std::string table;               // "filter" unless -t/--table names one
  std::vector<std::string> words;  // the rule: no "iptables", no -t TABLE
};

// Splits `line` like a shell and checks it: the first word must be
// "iptables", something must follow it, the table name (from "-t X",
// "-tX", "--table X" or "--table=X"; the first one counts and is removed)
// must be a plain name, and no word may hold a line break or a NUL, which
// no iptables value holds. A refused line has ok == false and a reason.
ParsedLine ParseQueuedLine(const std::string& line);

// The lines of one table in one commit, as indexes into the commit's lines,
// in queue order.
struct TableGroup {
  std::string table;
  std::vector<size_t> lines;
};

// Groups the ok lines of `lines` by table, tables in the order in which they
// first appear, lines in queue order within each table. Refused lines are
// left out.
std::vector<TableGroup> GroupByTable(const std::vector<ParsedLine>& lines);

// Adds line `index` of `table` at the end of its group in *groups, a new
// group at the end for a table not there yet, and returns the position of
// the group. Adding the lines in queue order gives GroupByTable's groups.
size_t AddToGroup(const std::string& table, size_t index,
                  std::vector<TableGroup>* groups);

// `word` as iptables-restore must see it to read `word` back: as it stands
// when it holds nothing special, else between double quotes with '"' and
// '\' escaped. `first` marks the first word of a line, which is quoted
// unless it starts with '-', so that no rule can pass for a restore
// directive ("COMMIT", "*table", ":chain", "#").
std::string QuoteForRestore(const std::string& word, bool first);

// The words rendered as one iptables-restore line, '\n' included.
std::string RenderRestoreLine(const std::vector<std::string>& words);

// Appends RenderRestoreLine(words) to *out, allocating nothing else.
void AppendRestoreLine(const std::vector<std::string>& words, std::string* out);

// Whether iptables-restore can take the rendered line whole: its reader cuts
// lines and words beyond fixed lengths, so a longer line must be applied on
// its own instead.
bool FitsRestore(const std::vector<std::string>& words,
                 std::string_view rendered);

}  // namespace tarvexd

#endif  // TARVEX_TARVEXD_RESTORE_INPUT_H_
