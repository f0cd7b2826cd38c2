// The absent marker: what the user commands pass on for an IP or MAC that
// was given without a value, and how every part recognises such a value.
#ifndef TARVEX_PLUGIN_ABSENT_H_
#define TARVEX_PLUGIN_ABSENT_H_

#include <string>

// "-t": what a flag given without a value yields for the IP or the MAC.
extern const char kAbsent[];

// Whether `text` stands for a value not given: a leading part of "-t"
// compared without regard to case ("", "-", "-t", "-T").
bool NotGiven(const std::string& text);

// Whether the user address `ip` is a range "A-B" (given, with a '-'): such
// an address takes the iprange match in every rule, whatever its length.
bool IsAddressRange(const std::string& ip);

#endif  // TARVEX_PLUGIN_ABSENT_H_
