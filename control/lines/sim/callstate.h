// callstate.h - the state of one simulated call, shared by the Call handle
// (any thread), the exchange that places it and the line that carries it
// (the board's media thread, under the port's lock).
#pragma once

#include "control/dsp/tonegen.h"
#include "control/lines/busytone.h"
#include "control/lines/sim/callervoice.h"
#include "control/lines/sim/exchange.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace norvakctl {

struct CallState {
    // Fixed at placement.
    int port = 0;
    CallerScript script;
    std::function<void(const CallProgress&)> onProgress;
    // The caller's audio, looped: an audio file (held whole or streamed),
    // or the speech-like loop of the call's seed (shared by calls with the
    // same seed and level).
    std::shared_ptr<CallerVoice> fileVoice;
    std::shared_ptr<const std::vector<std::int16_t>> loop;
    std::int64_t talkFrames = 0;   // < 0: forever

    // Reports and capture, under mu.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::deque<CallProgress> queue;
    std::vector<CallProgress> history;
    // Reports not yet handed to onProgress, in the order they arose, and
    // whether a thread is handing them over now.
    std::deque<CallProgress> unsent;
    bool sending = false;
    std::vector<std::int16_t> heard;
    bool ended = false;
    EndReason reason = EndReason::BoardHungUp;

    // Requests from Call (any thread), taken by the media thread.
    std::atomic<int> request{0}; // 1 hang up, 2 fall silent

    // Media state, under the port's mutex.
    enum class Phase { Ringing, Listening, Waiting, Talking, Silent, Gone } phase = Phase::Ringing;
    std::int64_t placedFrame = 0;
    std::int64_t phaseFrame = 0;
    int rings = 0;
    bool heardSound = false;
    int soundFrames = 0;
    int quietFrames = 0;
    std::int64_t talked = 0;
    std::size_t wavPos = 0;
    std::unique_ptr<SignalSource> voice;
    BusyToneAfterHangup busy;
};

} // namespace norvakctl
