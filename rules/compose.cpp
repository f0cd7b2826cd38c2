#include "rules/compose.h"

#include <array>
#include <cstddef>

namespace {

bool Has(const std::string& v, char c) {
  return v.find(c) != std::string::npos;
}

// The negated forms keep the texts they always had, in which the value
// followed a blank of its own: " -d ! A" and "! --dst-range  A-B".
std::string DestinationPiece(const std::string& v, bool negated) {
  bool range = Has(v, '-');
  if (range && negated) return " -m iprange ! --dst-range  " + v;
  if (range) return " -m iprange  --dst-range " + v;
  if (negated) return " -d ! " + v;
  return " -d " + v;
}

// The pieces of one level, one per value; a single empty piece when the
// level has no values, so that it counts 1 in every product.
template <typename PieceOf>
std::vector<std::string> Pieces(const std::vector<std::string>& values,
                                PieceOf piece_of) {
  if (values.empty()) return {std::string()};
  std::vector<std::string> pieces;
  pieces.reserve(values.size());
  for (const std::string& v : values) pieces.push_back(piece_of(v));
  return pieces;
}

std::vector<std::string> Prefixed(const char* prefix,
                                  const std::vector<std::string>& values) {
  return Pieces(values, [prefix](const std::string& v) { return prefix + v; });
}

std::vector<std::string> PortPieces(const std::vector<std::string>& values,
                                    const char* list_form,
                                    const char* single_form) {
  return Pieces(values, [=](const std::string& v) {
    return (Has(v, ',') || Has(v, ':') ? list_form : single_form) + v;
  });
}

// The levels whose enumeration order equals their output order, outermost
// first; the remaining levels (other, layer-7, time, target) follow.
constexpr size_t kPrefixLevels = 9;

}  // namespace

std::vector<std::string> ComposeRules(const RuleValues& values) {
  const std::array<std::vector<std::string>, kPrefixLevels> prefix_levels = {
      Prefixed(" ", values.chain),
      Prefixed(" -t ", values.table),
      Prefixed(" -p ", values.protocol),
      Pieces(values.sourceIP,
             [](const std::string& v) {
               return (Has(v, '-') ? " -m iprange --src-range " : " -s ") + v;
             }),
      Pieces(values.destinationIP,
             [negated = values.destinationNegated](const std::string& v) {
               return DestinationPiece(v, negated);
             }),
      Prefixed(" -i ", values.inInterface),
      Prefixed(" -o ", values.outInterface),
      PortPieces(values.sourcePort, " -m multiport --sports ", " --sport "),
      PortPieces(values.destinationPort, " -m multiport --dports ",
                 " --dport "),
  };

  // The middle of every text: other, layer-7 direction, layer-7 protocol and
  // time are enumerated in that order but written with other after time.
  const std::vector<std::string> other = Prefixed(" ", values.other);
  const std::vector<std::string> l7dir =
      Prefixed(" -m layer7 --l7dir ", values.l7Dir);
  const std::vector<std::string> l7proto =
      Prefixed(values.l7Dir.empty() ? " -m layer7 --l7proto " : " --l7proto ",
               values.l7Protocol);
  const std::vector<std::string> time = Prefixed(" -m time ", values.time);
  std::vector<std::string> middles;
  middles.reserve(other.size() * l7dir.size() * l7proto.size() * time.size());
  for (const std::string& o : other) {
    for (const std::string& d : l7dir) {
      std::string with_dir = d;
      for (const std::string& p : l7proto) {
        std::string with_proto = with_dir + p;
        for (const std::string& t : time) {
          middles.push_back(with_proto + t + o);
        }
      }
    }
  }
  const std::vector<std::string> target = Prefixed(" -j ", values.target);

  size_t count = middles.size() * target.size();
  for (const auto& level : prefix_levels) count *= level.size();
  std::vector<std::string> texts;
  texts.reserve(count);

  // prefix[d] holds the pieces of levels 0 .. d-1 at their current indexes;
  // each is rebuilt only when the index of its own level changes.
  std::array<std::string, kPrefixLevels + 1> prefix;
  std::array<size_t, kPrefixLevels> index{};
  size_t depth = 0;
  while (true) {
    if (depth < kPrefixLevels) {
      if (index[depth] < prefix_levels[depth].size()) {
        prefix[depth + 1]
            .assign(prefix[depth])
            .append(prefix_levels[depth][index[depth]]);
        ++depth;
        continue;
      }
      // This level is exhausted: back to the level above, next value.
      index[depth] = 0;
      if (depth == 0) break;
      --depth;
      ++index[depth];
      continue;
    }
    const std::string& head = prefix[kPrefixLevels];
    for (const std::string& m : middles) {
      for (const std::string& j : target) {
        std::string text;
        text.reserve(head.size() + m.size() + j.size());
        text.append(head).append(m).append(j);
        texts.push_back(std::move(text));
      }
    }
    --depth;
    ++index[depth];
  }
  return texts;
}
