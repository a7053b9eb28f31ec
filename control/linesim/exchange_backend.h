// The line channel on the simulated exchange: a LineBackend that places the
// channel's calls on running simulated boards (control/lines/sim/exchange.h), and a
// service that serves the channel for as long as a library runs in this
// process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control/lines/sim/exchange.h"
#include "control/linesim/backend.h"

namespace linesim {

// How a channel's call becomes a caller script of the exchange.
norvakctl::CallerScript ScriptFor(const CallRequest& request);

// A LineBackend on one set of boards.  Progress reports arrive on the boards'
// media thread; they are turned into channel events on a thread of this
// backend (which also writes the saved greeting), so the media clock never
// waits for the channel.
class ExchangeLineBackend final : public LineBackend {
 public:
  explicit ExchangeLineBackend(std::shared_ptr<norvakctl::Boards> boards);
  // Stops delivering events; calls still in progress go on in the boards.
  ~ExchangeLineBackend() override;

  int PortCount() const override;  // 0 once the library is shut down
  int BoardCount() const override;
  CallId PlaceCall(const CallRequest& request, CallEventSink sink, PlaceError* error,
                   std::string* message) override;
  // The caller's audio file is opened as PlaceCall opens it (CallerVoice):
  // both give the same verdict.
  bool CheckCall(const CallRequest& request, PlaceError* error, std::string* message) const override;
  bool ReportPort(int port, PortReport* report) const override;
  // The caller hangs up (after the answer the exchange then sends busy
  // tone); before the answer the call is withdrawn.
  bool EndCall(CallId id) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The channel's socket path for these boards: $NORVAK_LINE_SOCKET when set;
// else the boards' configured line_socket; else DefaultSocketPath().
std::string SocketPathForBoards(const norvakctl::Boards& boards);

// Serves the line channel while a library runs: when boards start (as
// WatchBoards reports) it starts a server on them, when they stop it stops
// it.  socketPath empty: SocketPathForBoards.  onError (may be empty) hears
// why a server could not start (for instance another one listens).
class LineService {
 public:
  virtual ~LineService() = default;
  // The path served now; empty while no boards run or the start failed.
  virtual std::string SocketPath() const = 0;
};

std::unique_ptr<LineService> StartLineService(std::string socketPath = {},
                                              std::function<void(const std::string&)> onError = {});

}  // namespace linesim
