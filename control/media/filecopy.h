// Copying a file's bytes from one open descriptor to another: the loop that
// the archive (a previous message kept before it is overwritten) and
// norvak-messages' export share.
//
// How it works: reads of 64 KiB from the current position to the end, each
// written whole (a short write is continued), a call interrupted by a signal
// (EINTR) is made again; the first read or write error ends the copy.
// Opening, closing and removing the files stay with the caller.
#pragma once

#include <string>

namespace norvakctl {

// Copies the rest of `in` to `out`.  On a read or write error returns
// false with *error "name: reason", the name (inName or outName) of the
// side that failed.
bool CopyFileBytes(int in, const std::string& inName, int out, const std::string& outName, std::string* error);

}  // namespace norvakctl
