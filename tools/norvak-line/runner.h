// Runs the calls of norvak-line against the line channel.
#pragma once

#include <ostream>

#include "tools/norvak-line/options.h"

namespace norvakline {

// Connects, checks every call with the boards, places the calls at their
// offsets and prints their progress on out; errors go to err.  Returns the
// exit status (ExitCode).
int Run(const Options& options, std::ostream& out, std::ostream& err);

// Set by the first interrupt: the running calls are hung up and the tool
// ends with kExitCallFailed.
void RequestInterrupt();

}  // namespace norvakline
