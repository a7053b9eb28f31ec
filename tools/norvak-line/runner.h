// Runs the calls of norvak-line against the line channel.
#pragma once

#include <ostream>

#include "tools/norvak-line/options.h"

namespace norvakline {

// Connects, checks every call with the boards, places the calls at their
// offsets and prints their progress on out; errors go to err.  Returns the
// exit status (ExitCode).
int Run(const Options& options, std::ostream& out, std::ostream& err);

// For --version: prints which program serves the line channel (process id,
// executable, its version and protocol revision), or that none does.
void ReportServer(const Options& options, std::ostream& out, std::ostream& err);

// Set by the first interrupt: the running calls are hung up and the tool
// ends with kExitCallFailed.
void RequestInterrupt();

}  // namespace norvakline
