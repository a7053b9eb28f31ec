// simline.h - a line of the simulated exchange: the far end of a port whose
// line is of kind "sim".
//
// The line carries at most one call (CallState), placed through the
// exchange's interface (exchange.h).  It rings the port with the Brazilian
// cadence (1 s on, 4 s off), answers when the port goes off hook, plays the
// caller's script into the port and captures what the caller hears, and after
// the caller's hang-up sends the exchange's busy tone (of the configured
// country) until the port hangs up.  Everything runs on the board's media
// thread or in the port's operations, under the port's lock; the call's
// progress reports are handed to the caller's callback in Flush, with no
// lock of the board held.
#pragma once

#include "control/board/config.h"
#include "control/dsp/callprogress.h"
#include "control/lines/line.h"
#include "control/lines/sim/exchange.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace norvakctl {

// What all lines of the exchange share: its settings and tones.
struct SimExchangeSettings {
    BoardConfig config;
    ToneSpec busySpec; // the configured country's busy tone
};

struct SimNotice {
    std::shared_ptr<CallState> call;
    CallProgress progress;
};

class SimLine final : public Line {
public:
    SimLine(int port, std::shared_ptr<const SimExchangeSettings> settings);
    ~SimLine() override;

    // Places `call` on the line (port's lock held, through Board::WithLine);
    // LineBusy when the line has a call or the port is off hook.
    PlaceStatus Place(const std::shared_ptr<CallState>& call, const PortView& port);

    // Line
    bool NeedsFrames() const override { return call_ != nullptr; }
    LineSignals Step(std::int64_t frame) override;
    void Audio(std::int64_t frame, std::span<const std::int16_t> out, std::span<std::int16_t> in) override;
    void OffHook(std::int64_t frame) override;
    void OnHook(std::int64_t frame) override;
    void Close(std::int64_t frame) override;
    LineState State() const override;
    std::string Caller() const override;
    void Flush() override;

private:
    void Report(CallEvent e, int value, std::int64_t frame);
    void EndCall(EndReason why, std::int64_t frame);
    void CallerFrame(std::int64_t frame, const std::int16_t* tx, std::int16_t* rx);

    const int port_;
    const std::shared_ptr<const SimExchangeSettings> settings_;
    std::shared_ptr<CallState> call_; // under the port's lock
    bool goneUnsignalled_ = false;    // the caller hung up since the last Step

    // Reports waiting for Flush.
    std::mutex notesMu_;
    std::vector<SimNotice> notes_;
    std::atomic<bool> pending_{false};
};

// The exchange as a kind of line ("sim"): one per board.
std::unique_ptr<LineKind> MakeSimLineKind(const BoardConfig& config, const std::string& dataDir);

} // namespace norvakctl
