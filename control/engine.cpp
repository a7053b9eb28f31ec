/*
 * Simulates telephone lines in 20 ms frames. Each media thread steps its own share of the ports,
 * and per frame it handles caller requests, ringing, playback, the caller's audio, recording and
 * detection. Operations from other threads change the same ports under the port mutex, which is
 * taken before a call's own mutex when both are needed. Events gather in a port's outbox and call
 * reports in a notice list; both go out only after the port is unlocked. Calls can be placed only
 * between Start and Shutdown.
 */
#include "control/engine.h"

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/levelmeter.h"
#include "control/dsp/silencedetector.h"
#include "control/dsp/tonegen.h"
#include "control/media/audiofile.h"
#include "control/media/messagestore.h"
#include "control/media/wavwriter.h"
#include "control/status.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>

namespace norvakctl {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFramesPerSecond = 1000 / kFrameMs;     // 50
// 250 frames, so bursts fall at 0, 250, 500 frames after the call's first ring.
constexpr int kRingCycleFrames = 5000 / kFrameMs;     // 1 s on + 4 s off
constexpr double kCallerHearsDbfs = -45.0;            // the caller counts this as sound

// Steady time: good for ordering and intervals, not for showing a date.
std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Rounds up so that a wait is never shorter than asked: 30 ms becomes 2 frames. Negative input
// gives 0.
int MsToFrames(std::int64_t ms) { return static_cast<int>(std::max<std::int64_t>(0, (ms + kFrameMs - 1) / kFrameMs)); }

// Follows symbolic links and accepts regular files only, so a directory counts as missing.
bool FileExists(const std::string& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "a/b.wav" gives "a", "b.wav" gives "." and "/b.wav" gives "/".
std::string DirOf(const std::string& p)
{
    auto s = p.rfind('/');
    return s == std::string::npos ? std::string(".") : (s == 0 ? std::string("/") : p.substr(0, s));
}

} // namespace

// ---------------------------------------------------------------- calls ----

struct CallState {
    // Fixed at placement.
    int port = 0;
    CallerScript script;
    // Called by Deliver with neither the port mutex nor mu held, on whichever thread is
    // delivering.
    std::function<void(const CallProgress&)> onProgress;
    // The caller's audio, looped: a WAV file, or the speech-like loop of the
    // call's seed (shared by calls with the same seed and level).
    std::shared_ptr<const std::vector<std::int16_t>> loop;
    std::int64_t talkFrames = 0;   // < 0: forever

    // Reports and capture, under mu.
    mutable std::mutex mu;
    // Shared by Next and WaitEnded, so every report has to wake all waiters.
    mutable std::condition_variable cv;
    // Next removes reports from the queue; history keeps them all for later inspection.
    std::deque<CallProgress> queue;
    std::vector<CallProgress> history;
    // Reports not yet handed to onProgress, in the order they arose, and
    // whether a thread is handing them over now.
    std::deque<CallProgress> unsent;
    bool sending = false;
    // What the board played to the caller since the answer, limited by the script's
    // maxHeardSeconds.
    std::vector<std::int16_t> heard;
    bool ended = false;
    // Means something only once ended is true; until then it is just the initial value.
    EndReason reason = EndReason::BoardHungUp;

    // Requests from Call (any thread), taken by the media thread.
    std::atomic<int> request{0}; // 1 hang up, 2 fall silent

    // Media state, under the port's mutex.
    enum class Phase { Ringing, Listening, Waiting, Talking, Silent, Gone } phase = Phase::Ringing;
    // The frame of the first ring burst and the zero point for the times in the reports.
    std::int64_t placedFrame = 0;
    // Start of the wait now running: the greeting timeout, the talk delay or the busy delay.
    std::int64_t phaseFrame = 0;
    int rings = 0;
    bool heardSound = false;
    // Total of sounding frames in the greeting; it is not reset by pauses, unlike quietFrames.
    int soundFrames = 0;
    int quietFrames = 0;
    std::int64_t talked = 0;
    std::size_t wavPos = 0;
    // Set only for a silent caller; other voices play from loop, and exactly one of the two is
    // present.
    std::unique_ptr<SignalSource> voice;
    // Created at the first busy frame, so the cadence starts with its "on" part.
    std::unique_ptr<ToneGenerator> busy;
};

const char* CallEventName(CallEvent e)
{
    switch (e) {
    case CallEvent::Ringing: return "ringing";
    case CallEvent::Answered: return "answered";
    case CallEvent::GreetingHeard: return "greeting-heard";
    case CallEvent::Talking: return "talking";
    case CallEvent::CallerHungUp: return "caller-hung-up";
    case CallEvent::FellSilent: return "fell-silent";
    case CallEvent::Ended: return "ended";
    }
    return "?";
}

const char* EndReasonName(EndReason r)
{
    switch (r) {
    case EndReason::BoardHungUp: return "board-hung-up";
    case EndReason::GaveUp: return "gave-up";
    case EndReason::Shutdown: return "shutdown";
    case EndReason::Cancelled: return "cancelled";
    }
    return "?";
}

Call::Call(std::shared_ptr<CallState> s) : s_(std::move(s)) {}
int Call::Port() const { return s_->port; }

// Removes the oldest report. The predicate is tested before waiting, so a zero timeout works as a
// poll. On timeout *out is left unchanged; queued reports can still be read after the call has
// ended.
bool Call::Next(CallProgress* out, std::chrono::milliseconds timeout)
{
    std::unique_lock lk(s_->mu);
    if (!s_->cv.wait_for(lk, timeout, [&] { return !s_->queue.empty(); }))
        return false;
    *out = s_->queue.front();
    s_->queue.pop_front();
    return true;
}

std::vector<CallProgress> Call::History() const
{
    std::lock_guard lk(s_->mu);
    return s_->history;
}

bool Call::Ended() const
{
    std::lock_guard lk(s_->mu);
    return s_->ended;
}

bool Call::WaitEnded(std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(s_->mu);
    // Returns at once if the call has already ended, because ended is set under the same mutex.
    return s_->cv.wait_for(lk, timeout, [&] { return s_->ended; });
}

EndReason Call::Reason() const
{
    std::lock_guard lk(s_->mu);
    return s_->reason;
}

std::vector<std::int16_t> Call::Heard() const
{
    std::lock_guard lk(s_->mu);
    return s_->heard;
}

bool Call::SaveHeard(const std::string& path, std::string* error) const
{
    // Works on a copy, so the media thread is not kept waiting for mu during the file write.
    auto h = Heard();
    return WriteWavFile(path, h, error);
}

// Overwrites a pending request to fall silent: hanging up wins. The media thread acts on it at the
// port's next frame.
void Call::HangUp() { s_->request.store(1); }
void Call::FallSilent()
{
    // Succeeds only when nothing is pending, so it can't replace a hang-up that has not been taken
    // yet.
    int expected = 0;
    s_->request.compare_exchange_strong(expected, 2);
}

// ---------------------------------------------------------------- ports ----

struct Notice {
    // Keeps the call alive until its reports are delivered, even if the port has dropped it by
    // then.
    std::shared_ptr<CallState> call;
    CallProgress progress;
};

struct Port {
    std::mutex mu;
    int number = 0;
    // Updated in every frame, also for ports at rest, so that operations can compute due times
    // from it.
    std::int64_t frame = 0; // the port's media clock (frames stepped)
    // Filled under mu by operations and the media thread alike, which keeps one port's events in
    // order.
    std::vector<EngineEvent> outbox;

    // Line.
    bool offHook = false;
    // Frame at which OnAfterPickup is due; -1 when none is pending.
    std::int64_t afterPickupDue = -1;
    std::shared_ptr<CallState> call;
    int rxGainDb = 0;
    float rxGain = 1.0f;

    // Playback.
    std::unique_ptr<AudioFileReader> player;
    // Opened in advance and swapped in within the frame where player runs out, so there is no gap.
    std::unique_ptr<AudioFileReader> playerNext;

    // Recording.
    std::unique_ptr<MessageRecorder> recorder;
    int recordedSeconds = 0;

    // Listening.
    SilenceDetector silence;
    std::unique_ptr<CallProgressDetector> progress;
    // 0 off, 1 busy, 2 dial tone, 3 every recognised tone as an audio signal, 4 all of these.
    int progressMode = 0;

    // Input buffer: the last inputSeconds of what the line received.
    std::vector<std::int16_t> input;
    // Next position to write. Once inputFull is set it is also the oldest sample.
    std::size_t inputPos = 0;
    bool inputFull = false;

    // Needs the port mutex. The time stamp is taken here, when the event arises, not when it is
    // posted.
    void Emit(norvak::Ev ev, std::int32_t arg = 0)
    {
        outbox.push_back(EngineEvent{static_cast<std::int16_t>(number), ev, arg, NowNs()});
    }
    // A port for which this is false is skipped by the media thread unless its outbox still holds
    // events.
    bool Active() const { return call || offHook || afterPickupDue >= 0 || player || recorder; }
};

struct Engine::Impl {
    std::mutex cfgMu;
    // Keyed by resolved path. Entries are not removed, so a file changed on disk is not read again
    // by this engine.
    std::map<std::string, std::shared_ptr<const CallProgressConfig>> cpConfigs;
    CallProgressConfig exchangeTones; // the exchange's own tones
    ToneSpec busySpec;
    std::atomic<std::int64_t> mediaFrames{0};

    mutable std::mutex statsMu;
    EngineStats stats;
};

namespace {

// Records one report; callers hold the port mutex. Queue, history and the ended flag change under
// one lock, so whoever sees Ended in the history also sees its reason. The callback is not run
// here: the notice only tells Deliver to do it once the port is unlocked.
void Report(CallState& c, CallEvent e, int value, std::int64_t frame, std::vector<Notice>& notes,
            const std::shared_ptr<CallState>& self)
{
    // The second ring burst comes 250 frames after the first and is reported at 5000 ms.
    CallProgress p{e, c.port, value, (frame - c.placedFrame) * kFrameMs};
    {
        std::lock_guard lk(c.mu);
        c.queue.push_back(p);
        c.history.push_back(p);
        if (c.onProgress)
            c.unsent.push_back(p);
        if (e == CallEvent::Ended) {
            c.ended = true;
            c.reason = static_cast<EndReason>(value);
        }
    }
    c.cv.notify_all();
    if (c.onProgress)
        notes.push_back({self, p});
}

// Ends the port's call (port mutex held).
void EndCall(Port& p, EndReason why, std::vector<Notice>& notes)
{
    // Takes the call off the port first, which frees the line for a new call, while the local
    // pointer keeps the state alive for the steps below.
    auto c = std::move(p.call);
    if (!c)
        return;
    Report(*c, CallEvent::Ended, static_cast<int>(why), p.frame, notes, c);
    if (!c->script.heardWavPath.empty()) {
        std::string err;
        std::lock_guard lk(c->mu);
        WriteWavFile(c->script.heardWavPath, c->heard, &err);
    }
}

// Hands a call's reports to its onProgress in the order they arose, also
// when the media thread and an operation on another thread deliver at the
// same time: one thread at a time sends, and sends all that is waiting.
void Deliver(std::vector<Notice>& notes)
{
    for (auto& n : notes) {
        CallState& c = *n.call;
        std::unique_lock lk(c.mu);
        // Another delivery of this call is under way, on another thread or further up this stack
        // when the callback itself caused a report. Its loop will also send what was just added to
        // unsent.
        if (c.sending)
            continue;
        c.sending = true;
        while (!c.unsent.empty()) {
            const CallProgress p = c.unsent.front();
            c.unsent.pop_front();
            // Unlocked during the callback so that it can use the Call's methods, which take the
            // same mutex.
            lk.unlock();
            c.onProgress(p);
            lk.lock();
        }
        c.sending = false;
    }
    notes.clear();
}

// Status 0 is the natural end, 1 StopPlayFile, 2 hang-up and 3 shutdown. Without a player it does
// nothing, so no second stop event can follow. The port mutex must be held.
void StopPlayback(Port& p, int status)
{
    if (!p.player)
        return;
    p.player.reset();
    p.playerNext.reset();
    p.Emit(norvak::Ev::OnPlayStop, status);
}

// Status 1 is StopRecordFile, 2 hang-up, 3 shutdown and 4 a failed write. The port mutex must be
// held.
void StopRecording(Port& p, int status)
{
    if (!p.recorder)
        return;
    std::string err;
    p.recorder->Finish(&err);
    p.recorder.reset();
    p.Emit(norvak::Ev::OnRecordStop, status);
}

} // namespace

// --------------------------------------------------------------- engine ----

Engine::Engine(BoardConfig config, std::string dataDir, std::shared_ptr<EventOutlet> outlet)
    : config_(std::move(config)), dataDir_(std::move(dataDir)), outlet_(std::move(outlet)), impl_(new Impl)
{
    ports_.reserve(config_.PortCount());
    for (int i = 0; i < config_.PortCount(); ++i) {
        auto p = std::make_unique<Port>();
        p->number = i + 1;
        ports_.push_back(std::move(p));
    }
    // The exchange's tones: the data directory's cp_default.cfg when it is
    // readable, else the built-in copy of it.
    std::string err;
    if (!LoadCallProgressConfig(dataDir_ + "/cp_default.cfg", &impl_->exchangeTones, &err))
        impl_->exchangeTones = BuiltInCallProgressConfig();
    // The busy tone is looked up for the configured country, then in the loaded configuration's
    // fallback entry, then in the built-in configuration. If none has it, busySpec stays as
    // default-constructed.
    const CountryTones* country = impl_->exchangeTones.Find(config_.country);
    if (!country)
        country = impl_->exchangeTones.Find("");
    const ToneSpec* busy = country ? country->Find(Tone::Busy) : nullptr;
    if (!busy) {
        country = BuiltInCallProgressConfig().Find("");
        busy = country ? country->Find(Tone::Busy) : nullptr;
    }
    if (busy)
        impl_->busySpec = *busy;
}

Engine::~Engine() { Shutdown(); }

bool Engine::Start(std::string* error)
{
    if (running_)
        return true;
    // Cleared here so that an engine can be started again after Shutdown.
    stop_ = false;
    try {
        // Never more threads than ports, but at least one if mediaThreads allows: 8 threads for 3
        // ports become 3. Run computes the same number to split the ports, so both expressions
        // must change together.
        for (int t = 0; t < std::min(config_.mediaThreads, std::max(1, config_.PortCount())); ++t)
            threads_.emplace_back([this, t] { Run(t); });
    } catch (const std::exception& e) {
        // Threads already started must leave and be joined before the vector is cleared, as
        // destroying a joinable thread ends the process.
        stop_ = true;
        for (auto& th : threads_)
            th.join();
        threads_.clear();
        if (error)
            *error = e.what();
        return false;
    }
    running_ = true;
    return true;
}

void Engine::Shutdown()
{
    // The exchange lets one caller through, so a second Shutdown, or the destructor after it, does
    // nothing.
    if (!running_.exchange(false))
        return;
    stop_ = true;
    {
        // Taking the mutex closes the gap between a thread's check of stop_ and its sleep, in
        // which the wake-up would be lost.
        std::lock_guard lk(wakeMu_);
        wake_.notify_all();
    }
    // Releases a lockstep thread that is waiting for its events to be delivered.
    outlet_->Wake();
    // Joined before the ports are cleaned up, so no media frame can run on a half-stopped port.
    for (auto& th : threads_)
        th.join();
    threads_.clear();
    std::vector<EngineEvent> batch;
    std::vector<Notice> notes;
    for (auto& pp : ports_) {
        Port& p = *pp;
        std::lock_guard lk(p.mu);
        StopPlayback(p, 3);
        StopRecording(p, 3);
        p.offHook = false;
        p.afterPickupDue = -1;
        p.silence.Disarm();
        EndCall(p, EndReason::Shutdown, notes);
        for (auto& e : p.outbox)
            batch.push_back(e);
        p.outbox.clear();
    }
    // No further frame will empty the outboxes, so the last events are posted here.
    if (!batch.empty())
        outlet_->Post(std::move(batch));
    Deliver(notes);
    UnpublishBoards(this);
}

// Port numbers start at 1. The vector is filled in the constructor and not changed afterwards, so
// the lookup takes no lock.
Port* Engine::Find(int port) const
{
    if (port < 1 || port > static_cast<int>(ports_.size()))
        return nullptr;
    return ports_[port - 1].get();
}

// Tells an idle lockstep clock that there is work. In real time the threads wake for each frame
// anyway, so only the counter changes.
void Engine::Poke()
{
    activity_.fetch_add(1);
    if (config_.lockstep) {
        std::lock_guard lk(wakeMu_);
        wake_.notify_all();
    }
}

// Simulated time: 50 frames are 1000 ms however fast timeScale or lockstep runs them.
std::int64_t Engine::MediaMs() const { return impl_->mediaFrames.load() * kFrameMs; }

std::string Engine::LineSocketPath() const { return config_.lineSocket; }

EngineStats Engine::Stats() const
{
    std::lock_guard lk(impl_->statsMu);
    return impl_->stats;
}

void Engine::ResetStats()
{
    std::lock_guard lk(impl_->statsMu);
    impl_->stats = EngineStats{};
}

// ----------------------------------------------------------- operations ----

#define NV_PORT(port)        \
    Port* pp = Find(port);   \
    if (!pp)                 \
        return kPortOutOfRange; \
    Port& p = *pp;           \
    std::unique_lock lk(p.mu)

// Takes the line off hook and answers a ringing call. The settle time is limited to 0..60000 ms,
// but a bad port number is reported first even when both are wrong.
int Engine::Pickup(int port, std::int32_t settleMs)
{
    if (settleMs < 0 || settleMs > 60000)
        return Find(port) ? kInvalidParameter : kPortOutOfRange;
    std::vector<Notice> notes;
    {
        NV_PORT(port);
        if (p.offHook)
            return kAlreadyOffHook;
        p.offHook = true;
        // 500 ms of settling is 25 frames, so the event is due 26 frames after the current one.
        p.afterPickupDue = p.frame + 1 + settleMs / kFrameMs;
        if (p.progress)
            p.progress->Reset();
        if (p.call && p.call->phase == CallState::Phase::Ringing) {
            CallState& c = *p.call;
            c.phaseFrame = p.frame;
            // A caller that starts at the answer skips listening for the greeting; its talk delay
            // runs from this frame.
            if (c.script.start == CallerScript::Start::AtAnswer) {
                c.phase = CallState::Phase::Waiting;
            } else {
                c.phase = CallState::Phase::Listening;
            }
            Report(c, CallEvent::Answered, 0, p.frame, notes, p.call);
        }
    }
    // After the block, so the port mutex is free and a callback may operate on this port.
    Deliver(notes);
    Poke();
    return kOk;
}

int Engine::Hangup(int port)
{
    std::vector<Notice> notes;
    {
        NV_PORT(port);
        // Hanging up a line that is already on hook is a harmless success and leaves a ringing
        // call alone.
        if (!p.offHook) {
            p.afterPickupDue = -1;
            return kOk;
        }
        // Stops come before the rest so that their events are already in the outbox when the call
        // ends.
        StopPlayback(p, 2);
        StopRecording(p, 2);
        p.offHook = false;
        p.afterPickupDue = -1;
        p.silence.Disarm();
        if (p.progress)
            p.progress->Reset();
        if (p.call && p.call->phase != CallState::Phase::Ringing)
            EndCall(p, EndReason::BoardHungUp, notes);
    }
    Deliver(notes);
    Poke();
    return kOk;
}

int Engine::EnableCallProgress(int port, int mode)
{
    NV_PORT(port);
    if (mode < 0 || mode > 4)
        return kInvalidMode;
    if (!p.progress)
        return kNoCallProgress;
    // Setting the same mode again keeps what the detector has gathered so far; a change starts it
    // afresh.
    if (mode != p.progressMode)
        p.progress->Reset();
    p.progressMode = mode;
    return kOk;
}

// Sets the gain for what the line receives: 6 dB is a factor of about 2, -24 and 24 are the
// limits. The dB value is kept too, as 0 lets the media thread skip the scaling.
int Engine::Operation24(int port, int gainDb)
{
    NV_PORT(port);
    if (gainDb < -24 || gainDb > 24)
        return kInvalidParameter;
    p.rxGainDb = gainDb;
    p.rxGain = static_cast<float>(std::pow(10.0, gainDb / 20.0));
    return kOk;
}

namespace {

int OpenForPlay(const std::string& path, std::unique_ptr<AudioFileReader>* out)
{
    if (path.empty() || !FileExists(path) || ::access(path.c_str(), R_OK) != 0)
        return kFileNotFound;
    std::string err;
    *out = AudioFileReader::Open(path, &err);
    return *out ? kOk : kNotAudio;
}

} // namespace

int Engine::PlayFile(int port, const std::string& path, const std::string& next, std::int32_t startMs)
{
    // Checked before opening anything, so a bad port is not reported as a missing file.
    if (!Find(port))
        return kPortOutOfRange;
    if (startMs < 0)
        return kInvalidParameter;
    // Files are opened before the port is locked: decoding headers may take
    // a while and the media thread must not wait for it.
    std::unique_ptr<AudioFileReader> first, second;
    if (int s = OpenForPlay(path, &first))
        return s;
    // Opened now so that the change of file later costs the media thread no header decoding.
    if (!next.empty())
        if (int s = OpenForPlay(next, &second))
            return s;
    // Skip to the start position a second at a time; a position past the
    // end leaves nothing to play, and the playback ends at once.
    std::int64_t toSkip = static_cast<std::int64_t>(startMs) * kSampleRateHz / 1000;
    std::vector<std::int16_t> skip(kSampleRateHz);
    while (toSkip > 0 && !first->AtEnd()) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(toSkip, kSampleRateHz));
        if (first->Read(std::span<std::int16_t>(skip.data(), n)) == 0)
            break;
        toSkip -= static_cast<std::int64_t>(n);
    }
    NV_PORT(port);
    // Tested only now because the line state may have changed while the files were being opened.
    // On refusal both readers are simply dropped.
    if (!p.offHook)
        return kOnHook;
    if (p.player)
        return kPortBusy;
    p.player = std::move(first);
    p.playerNext = std::move(second);
    lk.unlock();
    Poke();
    return kOk;
}

int Engine::StopPlayFile(int port)
{
    NV_PORT(port);
    if (!p.player)
        return kNotPlaying;
    StopPlayback(p, 1);
    return kOk;
}

int Engine::RecordFile(int port, const std::string& path, const std::string& archive)
{
    NV_PORT(port);
    if (!p.offHook)
        return kOnHook;
    if (p.recorder)
        return kPortBusy;
    if (path.empty())
        return kRecordCreateFailed;
    // The argument wins over the configured directory, and with neither the default for the path
    // is used. A relative directory is taken from the recording's own folder: "/rec/a.wav" with
    // "old" gives "/rec/old".
    std::string dir = archive.empty() ? config_.archive : archive;
    if (dir.empty())
        dir = DefaultArchiveDir(path);
    else if (dir[0] != '/')
        dir = DirOf(path) + "/" + dir;
    auto rec = std::make_unique<MessageRecorder>();
    std::string err;
    // The recorder reaches the port only after a successful start, so a failure leaves the port as
    // it was.
    if (!rec->Start(path, dir, port, std::chrono::system_clock::now(), &err))
        return kRecordCreateFailed;
    p.recorder = std::move(rec);
    // Restarted so that OnRecording counts from 1 for each recording.
    p.recordedSeconds = 0;
    lk.unlock();
    Poke();
    return kOk;
}

int Engine::StopRecordFile(int port)
{
    NV_PORT(port);
    if (!p.recorder)
        return kNotRecording;
    StopRecording(p, 1);
    return kOk;
}

int Engine::IsPlaying(int port, bool* playing)
{
    NV_PORT(port);
    *playing = p.player != nullptr;
    return kOk;
}

int Engine::IsRecording(int port, bool* recording)
{
    NV_PORT(port);
    *recording = p.recorder != nullptr;
    return kOk;
}

int Engine::SetSilenceThreshold(int port, int db)
{
    NV_PORT(port);
    p.silence.SetThresholdDb(db);
    return kOk;
}

int Engine::CreateCallProgress(int port, const std::string& file)
{
    if (!Find(port))
        return kPortOutOfRange;
    if (file.empty())
        return kCallProgressConfig;
    std::string path = file[0] == '/' ? file : dataDir_ + "/" + file;
    std::shared_ptr<const CallProgressConfig> cfg;
    {
        // Held while the file loads, so ports asking for the same file at once parse it a single
        // time. A failed load is not stored and is tried again at the next request.
        std::lock_guard lk(impl_->cfgMu);
        auto it = impl_->cpConfigs.find(path);
        if (it != impl_->cpConfigs.end()) {
            cfg = it->second;
        } else {
            auto c = std::make_shared<CallProgressConfig>();
            std::string err;
            if (!LoadCallProgressConfig(path, c.get(), &err))
                return kCallProgressConfig;
            impl_->cpConfigs[path] = cfg = c;
        }
    }
    // Built before the port is locked, which keeps the media thread from waiting for it.
    auto det = std::make_unique<CallProgressDetector>(*cfg, config_.country);
    NV_PORT(port);
    p.progress = std::move(det);
    // A new detector receives no audio until EnableCallProgress selects a mode.
    p.progressMode = 0;
    return kOk;
}

int Engine::DestroyCallProgress(int port)
{
    NV_PORT(port);
    p.progress.reset();
    p.progressMode = 0;
    return kOk;
}

int Engine::EnableInputBuffer(int port, int seconds)
{
    NV_PORT(port);
    if (seconds < 1 || seconds > 60)
        return kInvalidParameter;
    // 10 seconds are 80000 samples. Enabling again discards what was captured before.
    p.input.assign(static_cast<std::size_t>(seconds) * kSampleRateHz, 0);
    p.inputPos = 0;
    p.inputFull = false;
    return kOk;
}

int Engine::DisableInputBuffer(int port)
{
    NV_PORT(port);
    // An empty vector is what marks the buffer as off; shrinking also asks for its memory back.
    p.input.clear();
    p.input.shrink_to_fit();
    p.inputPos = 0;
    p.inputFull = false;
    return kOk;
}

int Engine::EnableSilenceDetection(int port, std::int32_t maxSilenceMs, int minSoundMs)
{
    NV_PORT(port);
    p.silence.Arm(maxSilenceMs, minSoundMs);
    return kOk;
}

int Engine::DisableSilenceDetection(int port)
{
    NV_PORT(port);
    p.silence.Disarm();
    return kOk;
}

#undef NV_PORT

// ------------------------------------------------------------- exchange ----

namespace {

// Speech-like audio is generated once per seed and level, as a loop of
// kSpeechLoopSeconds, on the thread that places the call: the media thread
// then only copies samples.  A few loops are kept.
constexpr int kSpeechLoopSeconds = 30;
// One loop is 480000 bytes, so a full cache is about 31 MB.
constexpr std::size_t kSpeechLoopsKept = 64;

std::shared_ptr<const std::vector<std::int16_t>> SpeechLoop(std::uint32_t seed, double levelDbfs)
{
    static std::mutex mu;
    static std::map<std::pair<std::uint32_t, double>, std::shared_ptr<const std::vector<std::int16_t>>> loops;
    // Held during generation too: a second call with the same key waits and then shares the
    // finished loop.
    std::lock_guard lk(mu);
    auto key = std::make_pair(seed, levelDbfs);
    if (auto it = loops.find(key); it != loops.end())
        return it->second;
    // Drops the entry with the smallest key, not the oldest. Calls still playing that loop hold
    // their own reference.
    if (loops.size() >= kSpeechLoopsKept)
        loops.erase(loops.begin());
    SpeechLikeGenerator g(levelDbfs, seed);
    auto v = std::make_shared<const std::vector<std::int16_t>>(
        g.Take(static_cast<std::size_t>(kSpeechLoopSeconds) * kSampleRateHz));
    loops[key] = v;
    return v;
}

} // namespace

// Prepares everything slow (reading or generating audio) before taking the port mutex, and
// attaches the call only when it is complete. A refusal therefore leaves the port untouched.
PlaceStatus Engine::PlaceCall(int port, const CallerScript& script, std::shared_ptr<Call>* call, std::string* error,
                              std::function<void(const CallProgress&)> onProgress)
{
    auto fail = [&](PlaceStatus s, const std::string& what) {
        if (error)
            *error = what;
        return s;
    };
    if (!running_)
        return fail(PlaceStatus::Stopped, "the library is not running");
    Port* pp = Find(port);
    if (!pp)
        return fail(PlaceStatus::NoSuchPort,
                    "port " + std::to_string(port) + " does not exist (1.." + std::to_string(PortCount()) + ")");
    auto c = std::make_shared<CallState>();
    c->port = port;
    c->script = script;
    c->onProgress = std::move(onProgress);
    std::int64_t talkMs = script.talkMs;
    switch (script.voice) {
    case CallerScript::Voice::WavFile: {
        std::string err;
        auto w = std::make_shared<std::vector<std::int16_t>>();
        if (!ReadAudioFile(script.wavPath, w.get(), &err) || w->empty())
            return fail(PlaceStatus::BadAudio, err.empty() ? script.wavPath + ": no audio" : err);
        // A negative talk time means one pass through the file: 24000 samples give 3000 ms. The
        // other voices get 5000 ms below.
        if (talkMs < 0)
            talkMs = static_cast<std::int64_t>(w->size()) * 1000 / kSampleRateHz;
        c->loop = std::move(w);
        break;
    }
    case CallerScript::Voice::SpeechLike:
        c->loop = SpeechLoop(script.seed, script.speechLevelDbfs);
        break;
    case CallerScript::Voice::Silence:
        c->voice = std::make_unique<SilenceGenerator>();
        break;
    }
    if (talkMs < 0)
        talkMs = 5000;
    // -1 switches off the talk limit in CallerFrame.
    c->talkFrames = script.then == CallerScript::Then::KeepTalking ? -1 : MsToFrames(talkMs);
    {
        std::lock_guard lk(pp->mu);
        // One lock covers both the test and the assignment, so two callers can't both win the
        // line.
        if (pp->call || pp->offHook)
            return fail(PlaceStatus::LineBusy, "port " + std::to_string(port) + " is busy");
        // The next media frame is then frame 0 of the call and carries the first ring.
        c->placedFrame = pp->frame + 1;
        c->phase = CallState::Phase::Ringing;
        pp->call = c;
    }
    if (call)
        *call = std::make_shared<Call>(c);
    Poke();
    return PlaceStatus::Ok;
}

// All fields are read under one lock and so belong to the same moment. An unknown port gives a
// default snapshot with only the number filled in.
PortSnapshot Engine::Snapshot(int port) const
{
    PortSnapshot s;
    s.port = port;
    Port* p = Find(port);
    if (!p)
        return s;
    std::lock_guard lk(p->mu);
    s.offHook = p->offHook;
    s.callPresent = p->call != nullptr;
    s.ringing = p->call && p->call->phase == CallState::Phase::Ringing;
    s.playing = p->player != nullptr;
    s.recording = p->recorder != nullptr;
    return s;
}

std::vector<std::int16_t> Engine::InputBuffer(int port) const
{
    Port* p = Find(port);
    if (!p)
        return {};
    std::lock_guard lk(p->mu);
    if (p->input.empty())
        return {};
    std::vector<std::int16_t> r;
    // Oldest samples first. In a full buffer of 80000 with the position at 160, samples 160..79999
    // come before 0..159; a buffer not yet full yields only what was written.
    if (p->inputFull)
        r.insert(r.end(), p->input.begin() + static_cast<std::ptrdiff_t>(p->inputPos), p->input.end());
    r.insert(r.end(), p->input.begin(), p->input.begin() + static_cast<std::ptrdiff_t>(p->inputPos));
    return r;
}

// ---------------------------------------------------------- media clock ----

namespace {

// The caller's side of one frame: hears tx, says rx (port mutex held).
void CallerFrame(Port& p, const std::shared_ptr<CallState>& cp, std::int16_t* tx, std::int16_t* rx,
                 const ToneSpec& busySpec, const BoardConfig& cfg, std::vector<Notice>& notes)
{
    CallState& c = *cp;
    using Phase = CallState::Phase;
    const std::int64_t f = p.frame;
    std::span<std::int16_t> out(rx, kFrameSamples);

    // After hanging up the caller hears nothing more, so the capture ends there.
    if (c.phase != Phase::Gone) {
        std::lock_guard lk(c.mu);
        if (c.heard.size() < static_cast<std::size_t>(c.script.maxHeardSeconds) * kSampleRateHz)
            c.heard.insert(c.heard.end(), tx, tx + kFrameSamples);
    }
    // The first switch moves the call on and the second produces sound, so a caller whose delay
    // has just run out speaks in this same frame.
    switch (c.phase) {
    case Phase::Listening: {
        bool sound = LevelDbfs(std::span<const std::int16_t>(tx, kFrameSamples)) >= kCallerHearsDbfs;
        if (sound) {
            c.heardSound = true;
            ++c.soundFrames;
            c.quietFrames = 0;
        } else if (c.heardSound) {
            ++c.quietFrames;
        }
        // Once sound was heard, the greeting ends after greetingQuietMs without a break: 1000 ms
        // are 50 quiet frames. If nothing is heard at all, the timeout counted from the answer
        // ends it.
        bool done = c.heardSound ? c.quietFrames * kFrameMs >= c.script.greetingQuietMs
                                 : (f - c.phaseFrame) * kFrameMs >= c.script.greetingTimeoutMs;
        if (done) {
            // The value is the sounding time without pauses, or 0 after a timeout.
            Report(c, CallEvent::GreetingHeard, c.soundFrames * kFrameMs, f, notes, cp);
            c.phase = Phase::Waiting;
            c.phaseFrame = f;
        }
        break;
    }
    case Phase::Waiting:
        if ((f - c.phaseFrame) * kFrameMs >= c.script.talkDelayMs) {
            c.phase = Phase::Talking;
            c.phaseFrame = f;
            c.talked = 0;
            Report(c, CallEvent::Talking, 0, f, notes, cp);
        }
        break;
    default:
        break;
    }
    switch (c.phase) {
    case Phase::Talking:
        if (c.loop) {
            const auto& w = *c.loop;
            for (int i = 0; i < kFrameSamples; ++i) {
                // The loop can't be empty, because PlaceCall refuses a file without samples, so
                // this index is valid.
                rx[i] = w[c.wavPos++];
                if (c.wavPos >= w.size())
                    c.wavPos = 0;
            }
        } else {
            c.voice->Generate(out);
        }
        // The count follows the frame just spoken, so even a talk time of 0 sends one frame.
        if (c.talkFrames >= 0 && ++c.talked >= c.talkFrames) {
            if (c.script.then == CallerScript::Then::HangUp) {
                // The caller hangs up at the end of this frame, after its
                // last sound: the busy delay counts from the next frame.
                c.phase = Phase::Gone;
                c.phaseFrame = f + 1;
                Report(c, CallEvent::CallerHungUp, 0, f, notes, cp);
            } else {
                // The caller stays on the line; the receive buffer simply keeps the zeros it was
                // given by Run.
                c.phase = Phase::Silent;
                Report(c, CallEvent::FellSilent, 0, f, notes, cp);
            }
        }
        break;
    case Phase::Gone:
        if ((f - c.phaseFrame) * kFrameMs >= cfg.busyDelayMs) {
            if (!c.busy)
                c.busy = std::make_unique<ToneGenerator>(busySpec, cfg.toneLevelDbfs);
            c.busy->Generate(out);
        }
        break;
    default:
        break;
    }
}

} // namespace

void Engine::Run(int thread)
{
    std::vector<Port*> slice;
    const int n = std::min(config_.mediaThreads, std::max(1, config_.PortCount()));
    // Deals out the ports in turn: with 5 ports and 2 threads, thread 0 has ports 1, 3, 5 and
    // thread 1 has 2, 4. No port is stepped by two threads.
    for (std::size_t i = static_cast<std::size_t>(thread); i < ports_.size(); i += static_cast<std::size_t>(n))
        slice.push_back(ports_[i].get());

    const bool lockstep = config_.lockstep;
    // A time scale of 10 shortens the real period from 20 ms to 2 ms; the audio per frame stays
    // the same.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(kFrameMs * 1e6 / config_.timeScale));
    const auto start = Clock::now();
    std::vector<EngineEvent> batch;
    std::vector<Notice> notes;
    std::int64_t frame = 0;
    bool idle = false;
    alignas(16) std::int16_t tx[kFrameSamples];
    alignas(16) std::int16_t rx[kFrameSamples];

    while (!stop_) {
        auto deadline = start + period * (frame + 1);
        if (lockstep) {
            // Lockstep advances only when earlier events have been delivered, so receivers see
            // them at a fixed point of media time.
            outlet_->WaitDelivered(stop_);
            if (idle) {
                // Every line is at rest: the clock stands still until an
                // operation or a call changes something.
                std::unique_lock lk(wakeMu_);
                std::uint64_t seen = activity_.load();
                // Limited to 50 ms, after which a frame runs even without a change. This also
                // covers a Poke that came just before the counter was read.
                wake_.wait_for(lk, std::chrono::milliseconds(50),
                               [&] { return stop_ || activity_.load() != seen; });
            }
            if (stop_)
                break;
        } else {
            // Measured from the fixed start, not from the previous frame, so delays don't add up:
            // after a late frame the next ones run at once until the schedule is met.
            auto due = start + period * frame;
            if (Clock::now() < due) {
                std::unique_lock lk(wakeMu_);
                wake_.wait_until(lk, due, [&] { return stop_.load(); });
                if (stop_)
                    break;
            }
        }
        auto t0 = Clock::now();
        bool active = false;
        for (Port* pp : slice) {
            Port& p = *pp;
            std::lock_guard lk(p.mu);
            p.frame = frame;
            // The outbox is tested as well because an operation may have left events on a port
            // that is now at rest.
            if (!p.Active() && p.outbox.empty())
                continue;
            active = true;
            // Exchange requests and ringing.
            if (p.call) {
                CallState& c = *p.call;
                // Takes and clears the request in one step. One that doesn't fit the phase, such
                // as falling silent while ringing, is dropped and not kept for later.
                int req = c.request.exchange(0);
                if (req == 1) {
                    if (c.phase == CallState::Phase::Ringing) {
                        EndCall(p, EndReason::Cancelled, notes);
                    } else if (c.phase != CallState::Phase::Gone) {
                        c.phase = CallState::Phase::Gone;
                        c.phaseFrame = frame;
                        Report(c, CallEvent::CallerHungUp, 0, frame, notes, p.call);
                    }
                } else if (req == 2 && c.phase != CallState::Phase::Ringing && c.phase != CallState::Phase::Gone &&
                           c.phase != CallState::Phase::Silent) {
                    c.phase = CallState::Phase::Silent;
                    Report(c, CallEvent::FellSilent, 0, frame, notes, p.call);
                }
            }
            // Tested again, since the request above may have ended the call.
            if (p.call && p.call->phase == CallState::Phase::Ringing) {
                CallState& c = *p.call;
                std::int64_t t = frame - c.placedFrame;
                // With a limit of 3, bursts come at frames 0, 250 and 500, and the caller gives up
                // at 750, after 15 s. A limit of 0 rings without end.
                if (t >= 0 && t % kRingCycleFrames == 0) {
                    int burst = static_cast<int>(t / kRingCycleFrames) + 1;
                    if (c.script.ringsBeforeGiveUp > 0 && burst > c.script.ringsBeforeGiveUp) {
                        EndCall(p, EndReason::GaveUp, notes);
                    } else {
                        c.rings = burst;
                        p.Emit(norvak::Ev::OnRingDetected);
                        Report(c, CallEvent::Ringing, burst, frame, notes, p.call);
                    }
                }
            }
            if (p.afterPickupDue >= 0 && frame >= p.afterPickupDue) {
                p.afterPickupDue = -1;
                p.Emit(norvak::Ev::OnAfterPickup);
            }
            if (p.offHook) {
                // What the board sends into the line.
                if (p.player) {
                    // If the file has only 100 samples left, the other 60 come from the next one,
                    // so the joint is seamless. A shortfall after that is padded with zeros.
                    std::size_t got = p.player->Read(std::span<std::int16_t>(tx, kFrameSamples));
                    while (got < static_cast<std::size_t>(kFrameSamples) && p.playerNext) {
                        p.player = std::move(p.playerNext);
                        got += p.player->Read(std::span<std::int16_t>(tx + got, kFrameSamples - got));
                    }
                    std::fill(tx + got, tx + kFrameSamples, 0);
                    // Also true when the file ended exactly with this frame, which avoids an extra
                    // silent frame before the stop event.
                    if (got < static_cast<std::size_t>(kFrameSamples) || (p.player->AtEnd() && !p.playerNext))
                        StopPlayback(p, 0);
                } else {
                    std::fill(tx, tx + kFrameSamples, 0);
                }
                // What the line brings back: the caller, or the exchange.
                std::fill(rx, rx + kFrameSamples, 0);
                if (p.call && p.call->phase != CallState::Phase::Ringing)
                    CallerFrame(p, p.call, tx, rx, impl_->busySpec, config_, notes);
                // Applied before everything that listens, so the recording, input buffer and
                // detectors all get the amplified signal. Clamping matters: 10000 at 12 dB would
                // be about 39800 and wrap in 16 bits.
                if (p.rxGainDb != 0)
                    for (auto& s : rx)
                        s = static_cast<std::int16_t>(
                            std::clamp(std::lround(s * p.rxGain), -32768L, 32767L));
                std::span<const std::int16_t> in(rx, kFrameSamples);
                if (p.recorder) {
                    if (!p.recorder->Write(in)) {
                        StopRecording(p, 4);
                    } else {
                        int sec = static_cast<int>(p.recorder->SamplesReceived() / kSampleRateHz);
                        // Reports each whole second once, although the check runs 50 times a
                        // second.
                        if (sec > p.recordedSeconds) {
                            p.recordedSeconds = sec;
                            p.Emit(norvak::Ev::OnRecording, sec);
                        }
                    }
                }
                if (!p.input.empty()) {
                    for (int i = 0; i < kFrameSamples; ++i) {
                        p.input[p.inputPos++] = rx[i];
                        if (p.inputPos == p.input.size()) {
                            p.inputPos = 0;
                            p.inputFull = true;
                        }
                    }
                }
                if (p.silence.Armed()) {
                    switch (p.silence.ProcessFrame(in)) {
                    case SilenceDetector::Change::SilenceReached: p.Emit(norvak::Ev::OnSilenceDetected, 1); break;
                    case SilenceDetector::Change::SoundReturned: p.Emit(norvak::Ev::OnSilenceDetected, 0); break;
                    default: break;
                    }
                }
                // In mode 0 the detector exists but sees no audio.
                if (p.progress && p.progressMode != 0) {
                    Tone t = p.progress->ProcessFrame(in);
                    const int m = p.progressMode;
                    // In mode 4 a busy tone raises two events, OnBusyDetected and then
                    // OnAudioSignalDetected.
                    if (t == Tone::Busy && (m == 1 || m == 4))
                        p.Emit(norvak::Ev::OnBusyDetected);
                    else if (t == Tone::DialTone && (m == 2 || m == 4))
                        p.Emit(norvak::Ev::OnDialToneDetected);
                    if (t != Tone::None && (m == 3 || m == 4))
                        p.Emit(norvak::Ev::OnAudioSignalDetected, static_cast<int>(t));
                }
            }
            batch.insert(batch.end(), p.outbox.begin(), p.outbox.end());
            p.outbox.clear();
        }
        idle = !active;
        // Posted once per frame for all ports of this thread, outside the port locks, so a slow
        // outlet doesn't block operations.
        if (!batch.empty()) {
            outlet_->Post(std::move(batch));
            // A moved-from vector has no guaranteed content, so it is emptied before reuse.
            batch.clear();
        }
        Deliver(notes);
        auto t1 = Clock::now();
        ++frame;
        // One thread alone keeps the public clock; otherwise it would jump between threads.
        if (thread == 0)
            impl_->mediaFrames.store(frame);
        {
            std::lock_guard lk(impl_->statsMu);
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
            impl_->stats.frames++;
            impl_->stats.totalFrameNs += ns;
            impl_->stats.maxFrameNs = std::max(impl_->stats.maxFrameNs, static_cast<std::int64_t>(ns));
            // Late means finished after the next frame was due. Lockstep has no schedule to miss.
            if (!lockstep && t1 > deadline)
                impl_->stats.lateFrames++;
        }
    }
}

// ------------------------------------------------------ running boards ----

namespace {
std::mutex gBoardsMu;
// Weak, so the list doesn't keep an engine alive.
std::vector<std::weak_ptr<Engine>> gRunning;
std::map<int, std::function<void(std::shared_ptr<Boards>)>> gWatchers;
int gNextWatch = 1;

// Picks the most recently published engine that still runs, or null. gBoardsMu must be held.
std::shared_ptr<Boards> CurrentLocked()
{
    for (auto it = gRunning.rbegin(); it != gRunning.rend(); ++it)
        if (auto e = it->lock())
            if (e->Running())
                return e;
    return nullptr;
}

void Notify()
{
    std::vector<std::function<void(std::shared_ptr<Boards>)>> w;
    std::shared_ptr<Boards> cur;
    {
        // Watchers are copied and then called without the lock, so they can use these functions
        // themselves. One removed in the meantime may still get this last call.
        std::lock_guard lk(gBoardsMu);
        cur = CurrentLocked();
        for (auto& [id, f] : gWatchers)
            w.push_back(f);
    }
    for (auto& f : w)
        f(cur);
}
} // namespace

void PublishBoards(const std::shared_ptr<Engine>& e)
{
    {
        std::lock_guard lk(gBoardsMu);
        gRunning.push_back(e);
    }
    Notify();
}

void UnpublishBoards(const Engine* e)
{
    {
        std::lock_guard lk(gBoardsMu);
        std::erase_if(gRunning, [&](const std::weak_ptr<Engine>& w) {
            auto s = w.lock();
            // Expired entries go as well. That covers an engine shutting down from its destructor,
            // whose weak pointer can no longer be locked.
            return !s || s.get() == e;
        });
    }
    Notify();
}

std::shared_ptr<Boards> RunningBoards()
{
    std::lock_guard lk(gBoardsMu);
    return CurrentLocked();
}

int WatchBoards(std::function<void(std::shared_ptr<Boards>)> watch)
{
    int id;
    std::shared_ptr<Boards> cur;
    {
        std::lock_guard lk(gBoardsMu);
        id = gNextWatch++;
        gWatchers[id] = watch;
        cur = CurrentLocked();
    }
    // Tells a new watcher the present state at once, null if nothing runs, so it need not ask
    // separately.
    watch(cur);
    return id;
}

void UnwatchBoards(int id)
{
    std::lock_guard lk(gBoardsMu);
    gWatchers.erase(id);
}

} // namespace norvakctl
