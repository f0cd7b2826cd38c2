#include "tarvexd/apply.h"

#include <algorithm>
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
      : table_(table),
        header_("*" + table + "\n"),
        lines_(lines),
        order_(order) {}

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
  // that it names.
  //
  // The whole range goes first, as one atomic run. iptables-restore reads
  // a whole run before it applies any of it, so a failing run costs a
  // reading of all its lines. When a run fails on a line that it names,
  // that line is dropped and the lines before it (which passed) run on
  // their own, so that they are read only once more; the run after them
  // takes twice as many lines as lay between the last two failures
  // (doubling after each clean run). Each failure thus costs two runs over
  // about the distance between failures, never a re-reading of everything
  // after it. A run that fails without naming a line is halved until it is
  // small, and only then applied line by line. Runs take the lines in queue
  // order, so the order holds.
  void ApplyByRestore(size_t begin, size_t end) {
    const size_t kOneByOne = 4;  // unnamed failures: runs this small
    const size_t kMinRun = 16;
    std::vector<size_t> pending(order_.begin() + begin, order_.begin() + end);
    size_t head = 0;  // pending[0, head) are done with
    size_t run_size = pending.size();
    size_t after_passed = 0;  // size of the run after the passed lines
    size_t last_failure = 0;  // where the last dropped line stood
    while (head < pending.size()) {
      size_t left = pending.size() - head;
      if (restore_missing_) {
        for (size_t i = head; i < pending.size(); ++i) ApplyOne(pending[i]);
        return;
      }
      size_t size = std::min(run_size, left);
      ProgramResult run = RunRestore(pending, head, head + size);
      if (run.started && run.status == 0) {
        ForwardWarnings(run.err);
        head += size;
        run_size = after_passed > 0 ? after_passed
                                    : std::min(2 * size, pending.size() - head);
        after_passed = 0;
        continue;
      }
      if (!run.started) {
        restore_missing_ = true;
        std::fprintf(stderr,
                     "ipbatch: cannot run iptables-restore (%s); applying "
                     "the lines of table %s one by one\n",
                     std::strerror(run.start_error), table_.c_str());
        continue;
      }
      RestoreError error = ParseRestoreError(run.err);
      // Input line 1 is the table header; rule i of the run is line i + 2.
      if (error.line >= 2 && static_cast<size_t>(error.line) - 2 < size) {
        size_t offset = static_cast<size_t>(error.line) - 2;
        size_t at = head + offset;
        size_t distance = at - last_failure + 1;
        Refuse(pending[at], error.message);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
        last_failure = at;
        if (offset > 0) {
          run_size = offset;  // the lines that passed, on their own
          after_passed = std::max(kMinRun, 2 * distance);
        } else {
          run_size = std::max(kMinRun, 2 * distance);
          after_passed = 0;
        }
        continue;
      }
      after_passed = 0;
      if (size > kOneByOne) {
        run_size = size / 2;
        continue;
      }
      std::fprintf(stderr,
                   "ipbatch: iptables-restore refused %zu lines of table %s "
                   "without naming one (%s); applying them one by one\n",
                   size, table_.c_str(), error.message.c_str());
      for (size_t i = head; i < head + size; ++i) ApplyOne(pending[i]);
      head += size;
      run_size = std::max(kMinRun, size);
    }
  }

  // One "iptables-restore --noflush --wait" run over lines[b, e).
  ProgramResult RunRestore(const std::vector<size_t>& lines, size_t b,
                           size_t e) {
    static const std::string kCommit = "COMMIT\n";
    std::vector<std::string_view> input;
    input.reserve(e - b + 2);
    input.push_back(header_);
    for (size_t i = b; i < e; ++i) input.push_back(lines_[lines[i]].rendered);
    input.push_back(kCommit);
    return RunProgram({"iptables-restore", "--noflush", "--wait"}, input);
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
  const std::string header_;  // "*table"
  const std::vector<Prepared>& lines_;
  const std::vector<size_t>& order_;
  size_t failed_ = 0;
  bool restore_missing_ = false;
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
