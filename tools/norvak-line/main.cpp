// norvak-line: places calls on the ports of the running simulated boards.
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/norvak-line/options.h"
#include "tools/norvak-line/runner.h"

namespace {

extern "C" void OnInterrupt(int) {
  // The first interrupt hangs the calls up; a second one ends the tool.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // Signal handlers may do only async-signal-safe work, so the request is merely recorded through
  // RequestInterrupt here, with the default actions already back in place for the next signal.
  norvakline::RequestInterrupt();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  norvakline::Options options;
  std::string error;
  if (!norvakline::ParseArgs(args, &options, &error)) {
    std::cerr << "norvak-line: " << error << "\nTry 'norvak-line --help' for more information." << std::endl;
    return norvakline::kExitUsage;
  }
  switch (options.mode) {
    case norvakline::Options::Mode::Help:
      std::cout << norvakline::UsageText();
      return norvakline::kExitOk;
    case norvakline::Options::Mode::Version:
      std::cout << norvakline::VersionText();
      // Without this, writing to a peer that has closed its end would kill the process. What
      // ReportServer finds does not change the exit status: the version was printed, so it is
      // kExitOk.
      std::signal(SIGPIPE, SIG_IGN);
      norvakline::ReportServer(options, std::cout, std::cerr);
      return norvakline::kExitOk;
    default:
      break;
  }
  struct sigaction sa;
  // The zeroed flags leave SA_RESTART off, so a blocking system call that supports restarting
  // returns EINTR on an interrupt instead of resuming.
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return norvakline::Run(options, std::cout, std::cerr);
}
