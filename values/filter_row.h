// One ip_filter row as the static filter's rules take it: the grammar of
// its columns, shared by the static loader and txhost check --policy.
#ifndef TARVEX_VALUES_FILTER_ROW_H_
#define TARVEX_VALUES_FILTER_ROW_H_

#include <string>

// The columns of one ip_filter row that reach its rules, as read (whole).
struct FilterRow {
  std::string fid;
  std::string protocol;
  std::string sip;
  std::string sport;
  std::string dip;
  std::string dport;
  std::string action;
  // The rules match every destination but dip (one address): set by
  // CheckedFilterRow for a dip of exactly one blank and one address.
  bool dipNegated = false;
};

// `row` as its rules take it. dip: one address, network or range, or a
// ','-list of them without blanks, or exactly one blank followed by one
// of them (negated: dipNegated, the blank removed); a list with a blank or
// any other blank is refused as ambiguous (ReadFilterDip). sip: its
// elements as stored, blanks included (they only separate words of the
// rule), each checked without them. The blanks around every port, port
// list element, protocol and the action are dropped. Throws RefusedValue
// (naming "ip_filter fid FID column COLUMN") when an address element is
// not an IPv4 address, network or range (a host name neither), a port list
// is not one, a list holds separators but no element, a protocol or the
// action is not one name. Empty columns stay empty (their option is left
// out, as always).
FilterRow CheckedFilterRow(const FilterRow& row);

#endif  // TARVEX_VALUES_FILTER_ROW_H_
