// Feeds the lines of standard input to ipbatch; a line "commit" commits.
// Exits with the last commit's result (0 when there was none).
#include <iostream>
#include <string>

#include "host/ipbatch.h"

int main() {
  int result = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "commit") {
      result = ipbatch("commit");
    } else {
      ipbatch(line);
    }
  }
  return result;
}
