// Child processes of the end-to-end tests: started with extra environment,
// their output into files, waited for with a bound; a virtual X display
// (Xvfb) for the tests that run the program on one; waiting for a file
// that a child makes (its socket).  No Qt, no gtest.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

// The full path of an executable found on $PATH (empty when none).
std::string FindInPath(const std::string& name);

struct Child {
    pid_t pid = -1;
    int pidfd = -1;

    // Starts args[0] (a path) with the environment of this process, where
    // each "NAME=value" of env replaces NAME, and each "NAME" alone removes
    // it; standard output and error go to the files out and err, the input
    // is /dev/null; keepFd stays open in the child.
    static Child Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& out, const std::string& err, int keepFd = -1);
    // Waits for the exit; the exit code, -1 on timeout, 128+n for signal n.
    int Wait(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL when it does not end within 5 s.
    void Stop();
};

struct CommandResult {
    int exitCode = -1;  // -1: it did not end in time (it was stopped)
    std::string out, err;
};

// Runs a command to its end (bounded); scratch files go to dir.
CommandResult RunCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& dir, std::chrono::milliseconds timeout);

// Starts Xvfb (the executable xvfb) on a display number it chooses itself,
// no TCP, one 1024x768 screen; its output goes to dir/xvfb.out and
// dir/xvfb.err.  Waits for Xvfb to tell the number: *display is then ":N",
// and empty when Xvfb did not tell it (xvfb.err says why).
Child StartVirtualDisplay(const std::string& xvfb, const std::string& dir, std::string* display);

// Waits until `path` appears in its directory (made there or renamed onto
// it); the directory must exist.  Whether it is there.
bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace e2e
