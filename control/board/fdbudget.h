// fdbudget.h - the process's file descriptors: the limit, what is free, and
// the reserve kept for the program.
//
// What it does:
//   The boards, their recordings, the line channel and the SIP lines all
//   take descriptors from one process-wide budget, RLIMIT_NOFILE, which
//   they share with the program (its event loop, its windows, the loader).
//   RaiseDescriptorLimit() lifts the soft limit to the hard one (the boards
//   do it when their library starts).  FreeDescriptors() tells how many the
//   process may still open, and DescriptorReserve() how many of those stay
//   for the program: a part of the control that takes descriptors on
//   behalf of others (a client of the line channel, a SIP call) refuses
//   that work while fewer than the reserve are free, so that the program
//   itself never meets "Too many open files".  CheckDescriptorBudget()
//   compares what a configuration needs with the hard limit and says it,
//   once per process and need, on standard error.
//
// How it works:
//   The limit is getrlimit(RLIMIT_NOFILE); the descriptors in use are the
//   entries of /proc/self/fd (one directory read; when even that cannot be
//   opened, nothing is free).  Thread-safe; nothing is cached but the
//   warnings already given.
#pragma once

#include <cstdint>
#include <string>

namespace norvakctl {

struct DescriptorLimit {
    std::int64_t soft = 0; // what the process may open now
    std::int64_t hard = 0; // what the soft limit may be raised to
};

// The current RLIMIT_NOFILE.
DescriptorLimit CurrentDescriptorLimit();

// Raises the soft limit to the hard limit (or as near as the kernel allows);
// returns the limit after.  Never lowers it.
DescriptorLimit RaiseDescriptorLimit();

// Descriptors open in the process now, and how many more it may open
// (soft limit minus open; 0 when it cannot even look).
std::int64_t OpenDescriptors();
std::int64_t FreeDescriptors();

// The descriptors kept free for the program: a sixteenth of the soft limit,
// at least 32, at most 256.
std::int64_t DescriptorReserve(std::int64_t softLimit);
std::int64_t DescriptorReserve();

// True when taking one more descriptor on someone else's behalf leaves the
// reserve intact (FreeDescriptors() > DescriptorReserve()); else false, with
// *why (may be null) saying how many are free of how many.
bool DescriptorsToSpare(std::string* why = nullptr);

// Descriptors a simulated port may hold at once during a call: the greeting
// and the file played after it, the recording's archive file and message
// file, and the caller's streamed voice file.
inline constexpr int kDescriptorsPerPort = 5;
// What the boards' process needs beyond its ports: the program, the loader,
// the media and writer threads, the line channel's own.
inline constexpr int kDescriptorsBase = 128;

// Compares `need` descriptors (what `who` needs, e.g. "700 ports") with the
// hard limit; when the hard limit is below, writes once per process and
// `who` on standard error:
//   norvak: the open-file limit (N) is below what WHO need (M): ...
// and returns false (with that line's text in *message, may be null).
bool CheckDescriptorBudget(const std::string& who, std::int64_t need, std::string* message = nullptr);

} // namespace norvakctl
