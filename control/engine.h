// engine.h - the simulated boards: ports, lines, media clock.
//
// The engine runs while the library is started.  Its media thread(s) step
// every port through 20 ms frames at 8 kHz: the exchange and the caller
// produce what the line receives, the board plays into the line and records
// and listens to what it receives.  Operations come from the control's
// apartment thread and take the port's mutex; the media thread takes the same
// mutex for each port's frame, so IsPlaying / IsRecording are true exactly
// while a playback or recording is active.
//
// Events leave through an EventOutlet in the order they arise on each port:
// every port has an outbox, filled under its mutex (by the media thread and by
// operations) and emptied by the media thread after each frame.
#pragma once

#include "control/config.h"
#include "control/exchange.h"
#include "telephony/norvakInterface.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvakctl {

struct EngineEvent {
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
    virtual void Post(std::vector<EngineEvent>&& batch) = 0;
    // Lockstep: blocks until every event posted so far has been delivered,
    // or `stop` is set.
    virtual void WaitDelivered(const std::atomic<bool>& stop) = 0;
    // Wakes WaitDelivered so that it looks at `stop`.
    virtual void Wake() = 0;
};

struct EngineStats {
    std::int64_t frames = 0;     // frames stepped (all threads, per thread count)
    std::int64_t lateFrames = 0; // frames that finished after their deadline
    std::int64_t maxFrameNs = 0; // longest processing of one frame of all ports
    std::int64_t totalFrameNs = 0;
};

struct Port;

class Engine final : public Boards, public std::enable_shared_from_this<Engine> {
public:
    // dataDir: where cp_default.cfg and the exchange's tone configuration are.
    Engine(BoardConfig config, std::string dataDir, std::shared_ptr<EventOutlet> outlet);
    ~Engine() override;

    // Starts the media clock; false (and *error) when it cannot.
    bool Start(std::string* error);
    // Ends every call, playback and recording (with their events), stops the
    // clock.  Idempotent.
    void Shutdown();

    const BoardConfig& Config() const { return config_; }
    const std::string& DataDir() const { return dataDir_; }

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

    EngineStats Stats() const;
    void ResetStats();

    // Boards
    int CardCount() const override { return config_.boards; }
    int PortCount() const override { return config_.PortCount(); }
    bool Running() const override { return running_.load(); }
    PlaceStatus PlaceCall(int port, const CallerScript& script, std::shared_ptr<Call>* call, std::string* error,
                          std::function<void(const CallProgress&)> onProgress = {}) override;
    PortSnapshot Snapshot(int port) const override;
    std::vector<std::int16_t> InputBuffer(int port) const override;
    std::int64_t MediaMs() const override;
    double TimeScale() const override { return config_.lockstep ? 0.0 : config_.timeScale; }
    std::string LineSocketPath() const override;

private:
    struct Impl;
    void Run(int thread);
    Port* Find(int port) const;
    void Poke();

    BoardConfig config_;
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

// Registers a started engine as the process's running boards (and tells the
// watchers); Unpublish on shutdown.
void PublishBoards(const std::shared_ptr<Engine>& e);
void UnpublishBoards(const Engine* e);

} // namespace norvakctl
