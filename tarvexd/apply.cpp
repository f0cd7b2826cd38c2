#include "tarvexd/apply.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "tarvexd/legacy_options.h"
#include "tarvexd/process.h"
#include "tarvexd/restore_error.h"
#include "tarvexd/restore_input.h"

namespace tarvexd {

namespace {

// One line of the commit as it will be applied.
struct Prepared {
  const std::string* queued = nullptr;  // the line as queued (for reports)
  std::string rendered;  // rewritten words as one iptables-restore line
  bool fits = true;      // iptables-restore can take it
};

// The words of an accepted line as they are applied.
std::vector<std::string> AppliedWords(const std::string& queued) {
  std::vector<std::string> words = ParseQueuedLine(queued).words;
  RewriteLegacyOptions(&words);
  return words;
}

class TableApplier {
 public:
  TableApplier(const std::string& table, const std::vector<Prepared>& lines,
               const std::vector<size_t>& order)
      : table_(table), lines_(lines), order_(order) {}

  // Applies the table's lines in order; returns how many were not applied.
  size_t Run() {
    size_t begin = 0;
    for (size_t i = 0; i <= order_.size(); ++i) {
      if (i < order_.size() && lines_[order_[i]].fits) continue;
      ApplyByRestore(begin, i);
      if (i < order_.size()) ApplyOne(order_[i]);
      begin = i + 1;
    }
    return failed_;
  }

 private:
  // Applies order_[begin, end) with iptables-restore, dropping the lines
  // that it names. Ranges are worked front to back: a range's prefix is
  // done before its suffix, so the queue order holds.
  void ApplyByRestore(size_t begin, size_t end) {
    std::vector<std::pair<size_t, size_t>> todo;  // a stack: back is next
    todo.emplace_back(begin, end);
    const std::string header = "*" + table_ + "\n";
    static const std::string kCommit = "COMMIT\n";
    while (!todo.empty()) {
      auto [b, e] = todo.back();
      todo.pop_back();
      if (b >= e) continue;
      std::vector<std::string_view> input;
      input.reserve(e - b + 2);
      input.push_back(header);
      for (size_t i = b; i < e; ++i)
        input.push_back(lines_[order_[i]].rendered);
      input.push_back(kCommit);
      ProgramResult run =
          RunProgram({"iptables-restore", "--noflush", "--wait"}, input);
      if (run.started && run.status == 0) {
        ForwardWarnings(run.err);
        continue;
      }
      RestoreError error;
      if (run.started) error = ParseRestoreError(run.err);
      // Input line 1 is the table header; rule i of the run is line i + 2.
      if (error.line >= 2 && static_cast<size_t>(error.line) - 2 < e - b) {
        size_t bad = b + static_cast<size_t>(error.line) - 2;
        Refuse(order_[bad], error.message);
        todo.emplace_back(bad + 1, e);
        todo.emplace_back(b, bad);
        continue;
      }
      if (!run.started) {
        std::fprintf(stderr,
                     "ipbatch: cannot run iptables-restore (%s); applying "
                     "the %zu lines of table %s one by one\n",
                     std::strerror(run.start_error), e - b, table_.c_str());
      } else {
        std::fprintf(stderr,
                     "ipbatch: iptables-restore refused table %s without "
                     "naming a line (%s); applying its %zu lines one by "
                     "one\n",
                     table_.c_str(), error.message.c_str(), e - b);
      }
      for (size_t i = b; i < e; ++i) ApplyOne(order_[i]);
    }
  }

  // Applies one line with "iptables --wait -t TABLE words...".
  void ApplyOne(size_t index) {
    std::vector<std::string> argv = {"iptables", "--wait", "-t", table_};
    std::vector<std::string> words = AppliedWords(*lines_[index].queued);
    argv.insert(argv.end(), std::make_move_iterator(words.begin()),
                std::make_move_iterator(words.end()));
    ProgramResult run = RunProgram(argv, {});
    if (!run.started) {
      Refuse(index, std::string("cannot run iptables: ") +
                        std::strerror(run.start_error));
    } else if (run.status != 0) {
      Refuse(index, IptablesMessage(run.err, "iptables exited with status " +
                                                 std::to_string(run.status)));
    }
  }

  void Refuse(size_t index, const std::string& message) {
    ReportRefused(*lines_[index].queued, message);
    ++failed_;
  }

  static void ForwardWarnings(const std::string& err) {
    size_t start = 0;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      if (end == std::string::npos) end = err.size();
      if (end > start) {
        std::string text =
            "ipbatch: iptables-restore: " + err.substr(start, end - start) +
            "\n";
        std::fputs(text.c_str(), stderr);
      }
      start = end + 1;
    }
  }

  const std::string& table_;
  const std::vector<Prepared>& lines_;
  const std::vector<size_t>& order_;
  size_t failed_ = 0;
};

}  // namespace

void ReportRefused(const std::string& line, const std::string& message) {
  std::string report = "ipbatch: refused: ";
  for (char c : line) {
    if (c == '\n') {
      report += "\\n";
    } else {
      report.push_back(c);
    }
  }
  report += ": " + message + "\n";
  std::fputs(report.c_str(), stderr);
}

size_t ReportUnparsable(const std::vector<std::string>& lines) {
  size_t refused = 0;
  for (const std::string& line : lines) {
    ParsedLine parsed = ParseQueuedLine(line);
    if (!parsed.ok) {
      ReportRefused(line, parsed.error);
      ++refused;
    }
  }
  return refused;
}

size_t ApplyLines(const std::vector<std::string>& lines) {
  size_t failed = 0;
  std::vector<ParsedLine> parsed(lines.size());
  std::vector<Prepared> prepared(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    parsed[i] = ParseQueuedLine(lines[i]);
    if (!parsed[i].ok) {
      ReportRefused(lines[i], parsed[i].error);
      ++failed;
      continue;
    }
    std::vector<std::string> words = std::move(parsed[i].words);
    RewriteLegacyOptions(&words);
    Prepared& p = prepared[i];
    p.queued = &lines[i];
    p.rendered = RenderRestoreLine(words);
    p.fits = FitsRestore(words, p.rendered);
  }
  for (const TableGroup& group : GroupByTable(parsed)) {
    failed += TableApplier(group.table, prepared, group.lines).Run();
  }
  return failed;
}

}  // namespace tarvexd
