// Command line and scenario files of norvak-line.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "control/linesim/backend.h"

namespace norvakline {

enum ExitCode {
  kExitOk = 0,          // every call completed
  kExitUsage = 1,       // malformed command line or scenario, unusable file
  kExitNoBoards = 2,    // no running boards: no socket, nobody listening
  kExitRejected = 3,    // the boards refused a request (port, path, busy)
  kExitCallFailed = 4,  // a call did not complete (unanswered, failed, ...)
};

inline constexpr int kMaxStartMs = 86400000;
inline constexpr int kMaxTimeoutS = 86400;
// Without --timeout, the tool gives up this long after the last call could
// have ended by its script (its start, its rings and its talk time).
inline constexpr int kDefaultTimeoutMarginS = 600;

struct CallSpec {
  linesim::CallRequest call;
  int atMs = 0;             // start offset from the tool's start
  bool talkMsGiven = false;
  std::string origin;       // where it was described, for messages
};

struct Options {
  enum class Mode { Run, Help, Version, Ports, Status };
  Mode mode = Mode::Run;
  std::string socketPath;   // empty: the default place
  int timeoutS = -1;        // -1: the default (TimeoutS); 0: no limit
  bool quiet = false;
  std::vector<CallSpec> calls;
};

// Parses the arguments after the program name.  Relative paths are made
// absolute against the working directory; scenario files are read here.
bool ParseArgs(const std::vector<std::string>& args, Options* out, std::string* error);

// Parses a scenario: one call per line (see UsageText).  Relative paths are
// taken against baseDir; name is used in messages.
bool ParseScenario(std::istream& in, const std::string& name, const std::string& baseDir,
                   std::vector<CallSpec>* out, std::string* error);

// The time limit in seconds (0: none): --timeout, or by default
// kDefaultTimeoutMarginS after the latest start + rings + talk time.
int TimeoutS(const Options& options);

std::string UsageText();
std::string VersionText();

}  // namespace norvakline
