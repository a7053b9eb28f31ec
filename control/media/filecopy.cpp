// filecopy.cpp - see filecopy.h.
#include "control/media/filecopy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvakctl {

namespace {

// Bytes read and written at a time.
constexpr size_t kCopyBlockBytes = 1 << 16;

}  // namespace

// Bytes written before an error stay in `out`, so the caller has to discard a partial copy.
// Neither descriptor is rewound.
bool CopyFileBytes(int in, const std::string& inName, int out, const std::string& outName, std::string* error) {
  char buffer[kCopyBlockBytes];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = inName + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    // Continues after a short write: if 4096 of 65536 bytes were taken, the next call starts at
    // buffer + 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        *error = outName + ": " + std::strerror(errno);
        return false;
      }
      done += w;
    }
  }
}

}  // namespace norvakctl
