// norvak-messages: the archived messages of the simulated boards.
#include <iostream>
#include <string>
#include <vector>

#include "tools/norvak-messages/messages.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return norvakmessages::Run(args, std::cout, std::cerr);
}
