// line.h - the line between a port of the board and its far end.
//
// Every port of the board hangs on a line: the simulated exchange
// (control/lines/sim) or a real line (SIP).  The board plays, records and
// listens; the line brings calls to the port and carries the audio both
// ways.  The board does not know which kind of line a port has, and a line
// does not know what the board does with its audio.
//
// The contract
//
// Threads.  Three kinds of thread meet at a line:
//   - the board's media thread(s) step every port through 20 ms frames
//     (kFrameSamples = 160 samples at 8 kHz).  For each port and frame it
//     takes the port's lock, calls NeedsFrames (to skip ports at rest), Step,
//     and Audio while the port is off hook, then releases the lock; after all
//     its ports' events are posted it calls Flush on each port it stepped.
//     Nothing a line does here may block: no waiting for a thread of the
//     line, no file or network I/O, no lock that another thread holds for
//     more than a few instructions.  A line with a thread of its own hands
//     over what that thread produced through a queue or atomics of its own
//     (a jitter buffer under a short lock of its own, a lock-free ring, an
//     atomic flag), and Audio takes only what is already there: a frame that
//     has not arrived is concealed or silence, never waited for.
//   - the control's apartment thread runs the port's operations (Pickup,
//     Hangup ...) under the same port lock: OffHook and OnHook come from
//     there (OnHook also from the media thread, when the board releases a
//     port by itself), and State from any thread.  They must not block
//     either: a line that must tell its own thread (answer with 200 OK, send
//     BYE) queues a command to it and returns.
//   - a line's own thread (a SIP stack) never takes the port's lock.  When
//     something changes (a call arrives, the caller cancels or hangs up,
//     audio is waiting) it records it in the line's own state and calls
//     LineHost::Wake, which only bumps a counter and notifies.  The media
//     thread sees the change at the port's next frame: NeedsFrames and State
//     must therefore read state that the line's thread may write at the same
//     time (atomics, or the line's own short lock).
//
// Who calls what, in a call's life:
//   1. a call arrives: the line makes NeedsFrames true (and Wakes the host).
//   2. every frame while it rings, Step returns ringBurst = true at the frame
//      a ring burst starts (the board reports OnRingDetected); State().ringing
//      and callPresent are true.  An analogue ring cadence is 1 s on, 4 s off:
//      a burst every 250 frames, the first at once.  A caller who gives up
//      simply ends: NeedsFrames and State go back to false.
//   3. the program answers: Pickup -> OffHook(frame).  Right after OffHook
//      the board reads State().establishing: false (a simulated line, or no
//      call to answer) means the answered call is established at once; true
//      means the line has answered but the far end has not yet confirmed
//      (SIP: 200 OK sent, no ACK yet), and a later Step returns
//      established = true (once) at the frame it is confirmed.  The board
//      reports OnAfterPickup the settle time (Pickup's value) after the call
//      is established: for a line established at once, counted from the
//      frame after Pickup; otherwise from the frame that reported
//      established.  A call that ends before it is established (far end
//      gone, on hook) gets no OnAfterPickup.
//   4. every frame while off hook: Audio(frame, out, in).  `out` is the port's
//      audio to the far end (the greeting, silence); `in`, zero-filled, gets
//      the far end's audio of this frame, which the board records and
//      listens to.
//   5. the far end hangs up: the next Step returns farEndGone = true (once),
//      and State().farEndGone stays true.  From then on `in` carries what an
//      analogue line would: the exchange's busy tone of the configured
//      country (so the board's own listening reports OnBusyDetected), and
//      silence after the exchange stops it.  When the port stays off hook,
//      the board's disconnect supervision releases it after the configured
//      time (as Hangup does, with OnHook).
//   6. the program hangs up: Hangup -> OnHook(frame).  The call ends;
//      NeedsFrames goes back to false once nothing is left to do.
//   At shutdown the board stops its media threads, then calls Close on every
//   line, then LineKind::Stop.
//
// Timing.  `frame` is the port's media clock: frames stepped since the
// library started, 20 ms of media time each.  At time_scale = 1 it follows
// real time (a frame is due every 20 ms); with another time scale or in
// lockstep it runs faster, and in lockstep it stands still while every port
// is at rest until some LineHost::Wake or operation.  A line fed by the real
// world expects time_scale = 1.
//
// Kinds.  norvak.conf names the kind of line of each board ("lines",
// "lines.N"); LineKinds() (kinds.cpp) maps a kind's name to the factory
// that makes its LineKind, once per board, which then makes each port's line.
// A line that cannot carry calls (a registration that failed) says so with
// Usable and a reason; the board still runs its other ports.
#pragma once

#include "control/board/config.h"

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
    bool established = false; // the answered call is confirmed this frame (SIP: the ACK)
};

// What the line is doing, as the board and the exchange see it.
struct LineState {
    bool callPresent = false; // a call is on the line (ringing or connected)
    bool ringing = false;     // ringing and not answered
    bool farEndGone = false;  // the far end of the connected call has gone
    bool establishing = false; // answered, not yet confirmed by the far end (Step's established follows)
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
    // Who calls on the line's call (ringing or connected): the caller's raw
    // text as the far end presents it (a number, a name and address; the
    // board keeps it as text only: control/media/caller.h); empty when
    // unknown or when there is no call.  Any thread, port's lock held; as
    // State, it may read what the line's own thread writes (its short lock).
    virtual std::string Caller() const { return {}; }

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
