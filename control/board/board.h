// board.h - the board: its ports, their media clock, playback, recording,
// listening, events and statuses.
//
// The board runs while the library is started.  Its media thread(s) step
// every port through 20 ms frames at 8 kHz: the port's line (control/lines)
// brings the far end's audio and signals (ringing, the far end gone); the
// board plays into the line and records and listens to what it receives.
// The board does not know which kind of line a port hangs on: each port's
// line comes from the line kind that norvak.conf names for its board.
//
// Operations come from the control's apartment thread and take the port's
// mutex; the media thread takes the same mutex for each port's frame, so
// IsPlaying / IsRecording are true exactly while a playback or recording is
// active.
//
// Events leave through an EventOutlet in the order they arise on each port:
// every port has an outbox, filled under its mutex (by the media thread and by
// operations) and emptied by the media thread after each frame.
#pragma once

#include "control/board/config.h"
#include "control/lines/line.h"
#include "telephony/norvakInterface.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvakctl {

struct BoardEvent {
    std::int16_t port;
    norvak::Ev ev;
    std::int32_t arg; // the second parameter, when the event has one
    std::int64_t createdNs; // steady clock, for latency figures
};

// Where events go.  Post is called from the media thread(s) and from
// ShutdownLibrary, with the events in order.
class EventOutlet {
public:
    virtual ~EventOutlet() = default;
    virtual void Post(std::vector<BoardEvent>&& batch) = 0;
    // Lockstep: blocks until every event posted so far has been delivered,
    // or `stop` is set.
    virtual void WaitDelivered(const std::atomic<bool>& stop) = 0;
    // Wakes WaitDelivered so that it looks at `stop`.
    virtual void Wake() = 0;
};

struct BoardStats {
    std::int64_t frames = 0;     // frames stepped (all threads, per thread count)
    std::int64_t lateFrames = 0; // frames that finished after their deadline
    std::int64_t maxFrameNs = 0; // longest processing of one frame of all ports
    std::int64_t totalFrameNs = 0;
};

// What became of the messages on a port since the board was made: counts
// that only grow, so that whoever follows a call (the line channel) tells
// its share by the difference between two readings.
struct PortMessages {
    std::int64_t started = 0; // RecordFile calls that started a recording
    std::int64_t kept = 0;    // recordings whose files were completed
    std::int64_t lost = 0;    // RecordFile calls that failed to create the files, recordings cut by a write error
    std::int64_t greetingsFailed = 0; // PlayFile calls refused off hook (file missing, unreadable, not audio)
    int ending = 0;           // recordings stopped whose files are still being completed
    std::string lastLoss;     // the reason of the last loss ("port N: ...")
    std::string lastGreetingFailure;
};

// What a port is doing.
struct PortStatus {
    bool offHook = false;
    bool playing = false;
    bool recording = false;
    LineState line;
    PortMessages messages;
    // In a call (off hook, or a call ringing or connected on the line) or
    // idle, since inCallSinceMs (media ms since the start, MediaMs()), as
    // the media clock last saw the port.
    bool inCall = false;
    std::int64_t inCallSinceMs = 0;
    std::string kind;           // the kind of line ("sim", "sip")
    bool usable = true;         // the line can carry calls (Line::Usable)
    std::string unusableReason; // why not
};

struct Port;

class Board final : public LineHost {
public:
    // dataDir: where cp_default.cfg and the lines' own data are.  The
    // ports' lines come from `kinds` (null: LineKinds(), what this build
    // knows), by the kind the configuration names for each board.
    Board(BoardConfig config, std::string dataDir, std::shared_ptr<EventOutlet> outlet,
          const std::map<std::string, LineKindFactory>* kinds = nullptr);
    ~Board() override;

    // Makes the lines and starts the media clock; false (and *error) when it
    // cannot.
    bool Start(std::string* error);
    // Ends every call, playback and recording (with their events), stops the
    // clock.  Idempotent.
    void Shutdown();
    // `f` runs (once) when the board shuts down, after its last events.
    void OnShutdown(std::function<void()> f);

    const BoardConfig& Config() const { return config_; }
    const std::string& DataDir() const { return dataDir_; }
    int CardCount() const { return config_.boards; }
    int PortCount() const { return config_.PortCount(); }
    bool Running() const { return running_.load(); }

    // Operations; the port is 1-based and checked (1106).  Return a status.
    int Pickup(int port, std::int32_t settleMs);
    int Hangup(int port);
    int EnableCallProgress(int port, int mode);
    int Operation24(int port, int gainDb);
    int PlayFile(int port, const std::string& path, const std::string& next, std::int32_t startMs);
    int StopPlayFile(int port);
    int RecordFile(int port, const std::string& path, const std::string& archive);
    int StopRecordFile(int port);
    int IsPlaying(int port, bool* playing);
    int IsRecording(int port, bool* recording);
    int SetSilenceThreshold(int port, int db);
    int CreateCallProgress(int port, const std::string& file);
    int DestroyCallProgress(int port);
    int EnableInputBuffer(int port, int seconds);
    int DisableInputBuffer(int port);
    int EnableSilenceDetection(int port, std::int32_t maxSilenceMs, int minSoundMs);
    int DisableSilenceDetection(int port);

    BoardStats Stats() const;
    void ResetStats();

    // What port 1..PortCount() is doing (all false for another number).
    PortStatus Status(int port) const;
    // The last seconds of what the port's line received, while the input
    // buffer is enabled (EnableInputBuffer); empty otherwise.
    std::vector<std::int16_t> InputBuffer(int port) const;
    // Media milliseconds since the library started.
    std::int64_t MediaMs() const;
    // False, with the line's reason, while the port's line cannot carry
    // calls (a failed registration, ...); false for no such port.
    bool LineUsable(int port, std::string* reason) const;

    // For a line kind's own interface (e.g. placing a simulated call): runs
    // `f` with the port's line and state under the port's lock, then flushes
    // the line and wakes the clock.  False when there is no such port or no
    // line yet.  `f` must be quick.
    bool WithLine(int port, const std::function<void(Line&, const PortView&)>& f);

    // LineHost
    void Wake() override;

private:
    struct Impl;
    void Run(int thread);
    Port* Find(int port) const;
    void Release(Port& p);
    // Hands the recordings this thread stopped on the port to the recording
    // writer, which completes their files and then emits their OnRecordStop.
    void CompleteLater(Port& p);

    BoardConfig config_;
    std::string instance_; // InstanceName(config_), taken once: the host's name as the board started
    std::string dataDir_;
    std::shared_ptr<EventOutlet> outlet_;
    std::unique_ptr<Impl> impl_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> activity_{0};
    std::mutex wakeMu_;
    std::condition_variable wake_;
};

} // namespace norvakctl
