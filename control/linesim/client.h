// A client connection to the line channel, for the command-line line
// simulator and tests: writes request lines, reads reply and event lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace linesim {

class LineConnection {
 public:
  // Connects to the socket at path.  On failure returns null, sets *error to
  // a message and *errnoOut to the reason (ENOENT, ECONNREFUSED, ...).
  static std::unique_ptr<LineConnection> Connect(const std::string& path, std::string* error,
                                                 int* errnoOut = nullptr);
  ~LineConnection();
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  // Sends one line; the LF is added.  False when the connection is gone.
  bool SendLine(std::string_view line);
  // Sends raw bytes as they are (tests of malformed input).
  bool SendRaw(std::string_view bytes);

  // Waits up to timeoutMs (negative: without limit) for a whole line and
  // returns it without its LF.  1: a line; 0: timed out; -1: the
  // connection closed or failed (any unfinished line is lost).
  int ReadLine(std::string* line, int timeoutMs);

  // True when a whole line is already buffered.
  bool HasLine() const;
  int Fd() const { return fd_; }

 private:
  explicit LineConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace linesim
