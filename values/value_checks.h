// Whether a stored value or an argument can stand, as it is, in its place of
// an iptables rule. A rule line is split into words before it is applied,
// and iptables reads numbers with a leading zero as octal: a value that
// holds a blank, a control character, a separator of the item encoding
// ('#') or a number with a leading zero would make a different rule than
// the one written. Pure: no I/O, no state.
//
// Every check returns "" when the value is good, else the reason as a short
// phrase ("holds a blank inside an address"), for a message that also names
// the table, row and column (or file and key) the value came from.
#ifndef TARVEX_VALUES_VALUE_CHECKS_H_
#define TARVEX_VALUES_VALUE_CHECKS_H_

#include <string>
#include <string_view>

// `text` without the blanks (spaces and tabs) at its two ends.
std::string TrimBlanks(std::string_view text);

// The elements of a `separator`-joined list, each without the blanks around
// it: "im, web ,mail" -> "im,web,mail". Empty elements stay (empty).
std::string TrimListBlanks(std::string_view text, char separator);

// An IPv4 address in dotted-quad form: four decimal octets 0-255, no
// leading zeros ("10.0.0.1"; not "010.0.0.1", "10.0.1", "10.0.0.256").
bool IsDottedQuad(std::string_view text);

// One address element of a rule: a dotted quad, a network "A/LEN" (LEN
// 0-32, no leading zero) or "A/MASK" (MASK a dotted quad), or a range
// "A-B" of two dotted quads.
std::string AddressProblem(std::string_view text);

// A port list as stored: ','-separated elements (empty ones allowed), each
// a port 0-65535 in decimal without leading zeros, or a range of two such
// joined by ':' or '-'. "" is good (no port).
std::string PortListProblem(std::string_view text);

// One port number 1-65535 in decimal without leading zeros.
std::string PortNumberProblem(std::string_view text);

// One word that iptables reads as a name (a protocol, a target, a chain):
// letters, digits, '_', '-', '.', not starting with '-'. "" is good.
std::string NameWordProblem(std::string_view text);

// An interface name: 1-15 characters of letters, digits, '_', '-', '.',
// optionally ending in '+' (iptables' wildcard), not starting with '-'.
std::string InterfaceProblem(std::string_view text);

// A firewall mark as the mark match takes it: VALUE or VALUE/MASK, each
// decimal without leading zeros or "0x" and hexadecimal digits, at most
// 32 bits.
std::string MarkProblem(std::string_view text);

// A traffic-control class "MAJOR:MINOR", each 1-4 hexadecimal digits.
std::string ClassIdProblem(std::string_view text);

// One field of the per-user policy file (a service or time list, an
// action, a level): no blank and no control character, since the file's
// fields are separated by blanks and its lines by line ends.
std::string PolicyFieldProblem(std::string_view text);

// `text` as one line of a message: quoted, with control characters, NUL
// and '"' escaped (\0, \x01, \") and cut after 80 characters ("...").
std::string QuotedForMessage(std::string_view text);

#endif  // TARVEX_VALUES_VALUE_CHECKS_H_
