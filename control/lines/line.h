// line.h - the line between a port of the board and its far end.
//
// Every port of the board hangs on a line: the simulated exchange
// (control/lines/sim) or a real line (SIP).  The board plays, records and
// listens; the line brings calls to the port and carries the audio both
// ways.  The board does not know which kind of line a port has, and a line
// does not know what the board does with its audio.
//
// (The full contract, threads and timing, is described below the
// declarations.)
#pragma once

#include "control/config.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace norvakctl {

// What the board offers a line.  Thread-safe: any thread may call it.
class LineHost {
public:
    virtual ~LineHost() = default;
    // Something changed on the line (a call arrived, the far end went away,
    // audio is waiting): the board's clock steps the port soon.  In lockstep
    // an idle board's clock stands still until it is woken.  Never blocks for
    // longer than a notification.
    virtual void Wake() = 0;
};

// What the line signals in one frame (Step's result).
struct LineSignals {
    bool ringBurst = false;  // a ring burst starts this frame: OnRingDetected
    bool farEndGone = false; // the far end has gone this frame (hung up)
};

// What the line is doing, as the board and the exchange see it.
struct LineState {
    bool callPresent = false; // a call is on the line (ringing or connected)
    bool ringing = false;     // ringing and not answered
    bool farEndGone = false;  // the far end of the connected call has gone
};

// A port as its line's own interface sees it (Board::WithLine).
struct PortView {
    int port = 0;
    std::int64_t frame = 0; // the port's media clock (frames stepped)
    bool offHook = false;
};

class Line {
public:
    virtual ~Line() = default;

    // --- media thread, with the port's lock held; must not block ----------

    // True while the line needs the port stepped every frame although the
    // port is at rest (a call present, a signal waiting).  Cheap.
    virtual bool NeedsFrames() const = 0;
    // Once per frame, first, whenever the port is stepped: what happened on
    // the line since the last frame.  `frame` is the port's media clock.
    virtual LineSignals Step(std::int64_t frame) = 0;
    // Once per frame while the port is off hook, after Step: `out` is what
    // the port sends to the far end (kFrameSamples), `in` receives what the
    // far end sends (kFrameSamples, zero-filled by the board).
    virtual void Audio(std::int64_t frame, std::span<const std::int16_t> out, std::span<std::int16_t> in) = 0;

    // --- the port's operations (any thread), with the port's lock held -----

    // The port went off hook (Pickup): a ringing call is answered.
    virtual void OffHook(std::int64_t frame) = 0;
    // The port went on hook (Hangup, disconnect supervision): the call ends.
    virtual void OnHook(std::int64_t frame) = 0;
    // The board shuts down: any call on the line ends.  Media threads have
    // stopped.
    virtual void Close(std::int64_t frame) = 0;

    // Any thread, port's lock held.
    virtual LineState State() const = 0;

    // --- no lock of the board held --------------------------------------

    // Called after every frame that stepped the port (once its events are
    // posted) and after every operation on the port: the line hands over
    // reports it queued under the port's lock (callbacks of its own).
    virtual void Flush() {}
    // False, with a reason ("registration failed: 403 Forbidden"), while the
    // line cannot carry calls.  Thread-safe.
    virtual bool Usable(std::string* reason) const
    {
        (void)reason;
        return true;
    }
};

// One kind of line (the simulated exchange, SIP ...).  The board makes one
// LineKind per kind its configuration uses, then asks it for the line of
// each port of that kind.
class LineKind {
public:
    virtual ~LineKind() = default;
    // The line of `port` (1-based).  Null, with *error, when it cannot be
    // made; the board then does not start.
    virtual std::unique_ptr<Line> CreateLine(int port, LineHost& host, std::string* error) = 0;
    // With the board's media clock: started before it, stopped after it.
    virtual bool Start(std::string* error)
    {
        (void)error;
        return true;
    }
    virtual void Stop() {}
};

using LineKindFactory =
    std::function<std::unique_ptr<LineKind>(const BoardConfig& config, const std::string& dataDir)>;

// The line kinds this build knows, by the name norvak.conf gives them
// ("sim" ...).  control/lines/kinds.cpp lists them.
const std::map<std::string, LineKindFactory>& LineKinds();

} // namespace norvakctl
