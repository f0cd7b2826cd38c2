// The parts of txhost check that can be tested without a gateway.
#ifndef TARVEX_TXHOST_CHECK_H_
#define TARVEX_TXHOST_CHECK_H_

#include <string>
#include <utility>
#include <vector>

namespace txops {

// The indexes that an SQL file creates, as (table, index) pairs in file
// order: "CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table" and "ALTER
// TABLE table ADD [UNIQUE] INDEX|KEY [IF NOT EXISTS] name", keywords in any
// case, names with or without backquotes; "--" comments are skipped.
std::vector<std::pair<std::string, std::string>> ParseIndexNames(
    const std::string& sql);

// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace txops

#endif  // TARVEX_TXHOST_CHECK_H_
