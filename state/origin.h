// The origin of a journal line: the policy rows a rule was built from, as
// the journal's "origin" value after the line keeps them.
//
// Text form: rows joined by ";", each row its table, then "KEY=VALUE" of
// the row's key, then "NAME=VALUE" of any further columns worth naming,
// separated by single spaces:
//   user_policy id=3 user=alice service=web time=work action=DROP;ip_segment
//   ipid=4
// Every '%', ' ', ';', '=' and control character of a table, name or value
// is written as "%HH", so that any stored value reads back as it was.
#ifndef TARVEX_STATE_ORIGIN_H_
#define TARVEX_STATE_ORIGIN_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace txstate {

// One policy row: its table, the key that names it and the key's value
// ({"ip_filter", "fid", "12"}), and further columns that tell what it held.
struct OriginRow {
  std::string table;
  std::string key;
  std::string value;
  std::vector<std::pair<std::string, std::string>> fields;

  bool operator==(const OriginRow& other) const {
    return table == other.table && key == other.key && value == other.value &&
           fields == other.fields;
  }
};

// The text form of `rows` ("" for none).
std::string FormatOrigin(const std::vector<OriginRow>& rows);

// The rows of `text` (FormatOrigin's form); nullopt when it is not of that
// form (a row without its table or key, a malformed escape). "" has none.
std::optional<std::vector<OriginRow>> ParseOrigin(std::string_view text);

}  // namespace txstate

#endif  // TARVEX_STATE_ORIGIN_H_
