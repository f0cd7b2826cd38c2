// Rule composition: RuleLoader::BuildRule over one item whose alternative
// counts multiply to 10^3, 10^5 and 10^6 texts, against a baseline that
// only concatenates the same precomputed pieces into a vector of the same
// size; and the bytes that BuildRule allocates beyond its own result.
//
//   compose_bench [--quick] [Google Benchmark flags]
//
// Prints Google Benchmark's report on standard error and result rows
// ("row|...") on standard output.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "rules/general_rule_loader.h"
#include "rules/rule_loader.h"

// ---------------------------------------------------------------------------
// Allocation counting: every operator new of this program goes through
// here. A header in front of each block keeps its size, so that the bytes
// alive at any time, and their peak, are known exactly.
namespace {

constexpr size_t kHeader = alignof(std::max_align_t);
size_t live_bytes = 0;
size_t peak_bytes = 0;

void* Allocate(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  live_bytes += size;
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  return static_cast<char*>(block) + kHeader;
}

void Release(void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  live_bytes -= *static_cast<size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  Release(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  Release(pointer);
}

namespace {

// ---------------------------------------------------------------------------
// A loader of one item, answering through the same splitting as
// GeneralRuleLoader, without a database connection.
class OneItemLoader : public RuleLoader {
 public:
  explicit OneItemLoader(GeneralRuleLoader::Item item)
      : item_(std::move(item)) {}

  bool GoFirst() override { return true; }
  bool GoNext() override { return false; }
  std::vector<std::string> GetTable() override { return Whole(item_.table); }
  std::vector<std::string> GetChain() override { return Whole(item_.chain); }
  std::vector<std::string> GetSourceIP() override {
    return Split(item_.sourceIP);
  }
  std::vector<std::string> GetSourcePort() override {
    return Split(item_.sourcePort);
  }
  std::vector<std::string> GetDestinationIP() override {
    return Split(item_.destinationIP);
  }
  std::vector<std::string> GetDestinationPort() override {
    return Split(item_.destinationPort);
  }
  std::vector<std::string> GetProtocol() override {
    return Split(item_.protocol);
  }
  std::vector<std::string> GetL7Dir() override { return Split(item_.l7Dir); }
  std::vector<std::string> GetL7Protocol() override {
    return Split(item_.l7Protocol);
  }
  std::vector<std::string> GetTime() override { return Split(item_.time); }
  std::vector<std::string> GetTarget() override { return Split(item_.target); }
  std::vector<std::string> GetInInterface() override {
    return Split(item_.inInterface);
  }
  std::vector<std::string> GetOutInterface() override {
    return Split(item_.outInterface);
  }
  std::vector<std::string> GetOther() override { return Split(item_.other); }
  bool IsDestinationNegated() override { return item_.destinationNegated; }

  const GeneralRuleLoader::Item& item() const { return item_; }

 private:
  static std::vector<std::string> Whole(const std::string& field) {
    if (field.empty()) return {};
    return {field};
  }
  static std::vector<std::string> Split(std::string& field) {
    return GeneralRuleLoader::GeneralGet(field);
  }

  GeneralRuleLoader::Item item_;
};

// `count` alternatives joined by '#', the i-th made by `make(i)`.
template <typename Make>
std::string Alternatives(int count, Make make) {
  std::string field;
  for (int i = 0; i < count; ++i) {
    if (i > 0) field += '#';
    field += make(i);
  }
  return field;
}

// An item of the user loader's shape whose alternatives multiply to
// 10^exponent texts: ten alternatives in each of the first `exponent` of
// source address, destination address, destination port, source port,
// time window and MAC match.
GeneralRuleLoader::Item ItemOf(int exponent) {
  auto fields = [exponent](int position, int single, auto make) {
    return Alternatives(position < exponent ? 10 : single, make);
  };
  std::string source =
      fields(0, 1, [](int i) { return "192.168.1." + std::to_string(10 + i); });
  std::string destination = fields(1, 1, [](int i) {
    return i % 3 == 0 ? "10." + std::to_string(i) + ".0.0/16"
                      : "10.2." + std::to_string(i) + ".1-10.2." +
                            std::to_string(i) + ".200";
  });
  std::string dport = fields(2, 1, [](int i) {
    return i % 2 == 0 ? std::to_string(80 + i)
                      : "8000:" + std::to_string(8100 + i);
  });
  std::string sport =
      fields(3, 0, [](int i) { return std::to_string(1024 + i) + ":65535"; });
  std::string time = fields(4, 1, [](int i) {
    return "--timestart 0" + std::to_string(i) +
           ":00 --timestop 18:00 --days Mon,Tue,Wed,Thu,Fri";
  });
  std::string mac = fields(5, 1, [](int i) {
    return "-m mac --mac-source 00:11:22:33:44:" + std::to_string(10 + i);
  });
  return GeneralRuleLoader::Item("filter", "useraccess", source, sport,
                                 destination, dport, "tcp", "", "", "DROP",
                                 time, mac, "", "");
}

// ---------------------------------------------------------------------------
// The baseline: the pieces of every level already built (as the rule text
// has them), only the concatenation of each combination remains.
struct PieceTable {
  // Levels in enumeration order, outermost first; each holds its pieces
  // (one empty piece for an absent option), and its position in the text.
  std::vector<std::vector<std::string>> levels;
  std::vector<size_t> output_position;
  size_t count = 1;
};

PieceTable PiecesOf(const GeneralRuleLoader::Item& item) {
  auto split = [](std::string field) {
    return GeneralRuleLoader::GeneralGet(field);
  };
  auto level = [](const std::vector<std::string>& values, auto piece) {
    std::vector<std::string> pieces;
    for (const std::string& v : values) pieces.push_back(piece(v));
    if (pieces.empty()) pieces.push_back("");
    return pieces;
  };
  auto prefixed = [&](const char* prefix, const std::vector<std::string>& v) {
    return level(v, [prefix](const std::string& s) { return prefix + s; });
  };
  auto has = [](const std::string& s, char c) {
    return s.find(c) != std::string::npos;
  };
  PieceTable table;
  std::vector<std::string> l7dir = split(item.l7Dir);
  // Enumeration order: chain, table, protocol, source, destination, in,
  // out, sport, dport, other, l7dir, l7proto, time, target. Output order:
  // the same up to dport, then l7dir, l7proto, time, other, target.
  table.levels = {
      prefixed(" ", {item.chain}),
      prefixed(" -t ", {item.table}),
      prefixed(" -p ", split(item.protocol)),
      level(split(item.sourceIP),
            [&](const std::string& v) {
              return (has(v, '-') ? " -m iprange --src-range " : " -s ") + v;
            }),
      level(split(item.destinationIP),
            [&](const std::string& v) {
              bool range = has(v, '-'), negated = item.destinationNegated;
              if (range && negated) return " -m iprange ! --dst-range  " + v;
              if (range) return " -m iprange  --dst-range " + v;
              if (negated) return " -d ! " + v;
              return " -d " + v;
            }),
      prefixed(" -i ", split(item.inInterface)),
      prefixed(" -o ", split(item.outInterface)),
      level(split(item.sourcePort),
            [&](const std::string& v) {
              return (has(v, ',') || has(v, ':') ? " -m multiport --sports "
                                                 : " --sport ") +
                     v;
            }),
      level(split(item.destinationPort),
            [&](const std::string& v) {
              return (has(v, ',') || has(v, ':') ? " -m multiport --dports "
                                                 : " --dport ") +
                     v;
            }),
      prefixed(" ", split(item.other)),
      prefixed(" -m layer7 --l7dir ", l7dir),
      prefixed(l7dir.empty() ? " -m layer7 --l7proto " : " --l7proto ",
               split(item.l7Protocol)),
      prefixed(" -m time ", split(item.time)),
      prefixed(" -j ", split(item.target)),
  };
  table.output_position = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 9, 10, 11, 13};
  for (const auto& pieces : table.levels) table.count *= pieces.size();
  return table;
}

std::vector<std::string> Concatenate(const PieceTable& table) {
  const size_t depth = table.levels.size();
  std::vector<std::string> texts;
  texts.reserve(table.count);
  std::vector<size_t> index(depth, 0);
  std::vector<const std::string*> ordered(depth);
  for (size_t n = 0; n < table.count; ++n) {
    size_t length = 0;
    for (size_t level = 0; level < depth; ++level) {
      const std::string& piece = table.levels[level][index[level]];
      ordered[table.output_position[level]] = &piece;
      length += piece.size();
    }
    std::string text;
    text.reserve(length);
    for (const std::string* piece : ordered) text.append(*piece);
    texts.push_back(std::move(text));
    // Next combination: the last level varies fastest.
    for (size_t level = depth; level-- > 0;) {
      if (++index[level] < table.levels[level].size()) break;
      index[level] = 0;
    }
  }
  return texts;
}

// The heap bytes a vector of texts owns: its array and every text that does
// not fit in the string itself.
size_t OwnBytes(const std::vector<std::string>& texts) {
  size_t bytes = texts.capacity() * sizeof(std::string);
  std::string empty;
  for (const std::string& text : texts) {
    if (text.capacity() > empty.capacity()) bytes += text.capacity() + 1;
  }
  return bytes;
}

template <typename Build>
void Timed(benchmark::State& state, Build build) {
  size_t texts = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> result = build();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    texts = result.size();
    bytes = 0;
    for (const std::string& text : result) bytes += text.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts));
  state.counters["texts"] = static_cast<double>(texts);
  state.counters["chars_per_text"] =
      texts == 0 ? 0 : static_cast<double>(bytes) / static_cast<double>(texts);
}

void BM_BuildRule(benchmark::State& state) {
  OneItemLoader loader(ItemOf(static_cast<int>(state.range(0))));
  Timed(state, [&] { return loader.BuildRule(); });
}

void BM_Concatenate(benchmark::State& state) {
  PieceTable table = PiecesOf(ItemOf(static_cast<int>(state.range(0))));
  Timed(state, [&] { return Concatenate(table); });
}

// Collects the seconds per iteration of every run, by "function/arg".
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string key =
          run.run_name.function_name + "/" + run.run_name.args;
      seconds[key] = run.GetAdjustedRealTime() /
                     benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto chars = run.counters.find("chars_per_text");
      if (chars != run.counters.end()) chars_per_text[key] = chars->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> chars_per_text;
};

struct Memory {
  size_t peak_beyond_start = 0;  // the most that was alive at once
  size_t result = 0;             // what the result itself owns
};

Memory MeasureMemory(int exponent) {
  OneItemLoader loader(ItemOf(exponent));
  size_t start = live_bytes;
  peak_bytes = live_bytes;
  std::vector<std::string> texts = loader.BuildRule();
  Memory memory;
  memory.peak_beyond_start = peak_bytes - start;
  memory.result = OwnBytes(texts);
  return memory;
}

// BuildRule must give the baseline's texts, or the comparison is void.
bool SameTexts(int exponent) {
  OneItemLoader loader(ItemOf(exponent));
  return loader.BuildRule() == Concatenate(PiecesOf(ItemOf(exponent)));
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  const std::vector<int> exponents =
      quick ? std::vector<int>{3, 5} : std::vector<int>{3, 5, 6};
  for (int exponent : exponents) {
    if (!SameTexts(exponent)) {
      std::fprintf(stderr,
                   "compose_bench: BuildRule and the baseline differ "
                   "at 10^%d texts\n",
                   exponent);
      return 1;
    }
  }
  // Timed with the benchmark library's own clock around the build only; the
  // result's destruction is not timed, for either side.
  for (int exponent : exponents) {
    benchmark::RegisterBenchmark("BuildRule", BM_BuildRule)
        ->Arg(exponent)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(quick ? 0.2 : 1.0);
    benchmark::RegisterBenchmark("Concatenate", BM_Concatenate)
        ->Arg(exponent)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(quick ? 0.2 : 1.0);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // The library's report goes to standard error, the rows to standard
  // output.
  Collector collector;
  collector.SetOutputStream(&std::cerr);
  collector.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&collector);

  // A constant: what BuildRule keeps beside its result (the value lists,
  // the pieces of each level, one text under construction) does not grow
  // with the number of texts.
  const size_t kConstant = 64 * 1024;
  for (int exponent : exponents) {
    const std::string suffix =
        std::string("/").append(std::to_string(exponent));
    double ours = collector.seconds["BuildRule" + suffix];
    double base = collector.seconds["Concatenate" + suffix];
    double texts = 1;
    for (int i = 0; i < exponent; ++i) texts *= 10;
    Memory memory = MeasureMemory(exponent);
    double per_text = static_cast<double>(memory.result) / texts;
    std::string what = bench::Format("10^%d texts", exponent);
    bench::Row(
        "compose", what,
        bench::Format("%.2f M texts/s, %.0f chars/text, %.0f B/text",
                      texts / ours / 1e6,
                      collector.chars_per_text["BuildRule" + suffix], per_text),
        "concatenation " + bench::Format("%.2f M texts/s", texts / base / 1e6),
        bench::Ratio(ours / base), "<= 1.5x",
        ours / base <= 1.5 ? "met" : "missed");
    size_t beyond = memory.peak_beyond_start > memory.result
                        ? memory.peak_beyond_start - memory.result
                        : 0;
    bench::Row(
        "compose memory", what,
        bench::Format("peak %.1f MiB", memory.peak_beyond_start / 1048576.0),
        bench::Format("result %.1f MiB", memory.result / 1048576.0),
        bench::Format("+%zu B", beyond), "<= result + 64 KiB",
        beyond <= kConstant ? "met" : "missed");
  }
  return 0;
}
