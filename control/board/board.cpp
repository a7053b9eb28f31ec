#include "control/board/board.h"

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/levelmeter.h"
#include "control/dsp/silencedetector.h"
#include "control/media/audiofile.h"
#include "control/media/caller.h"
#include "control/media/decodedfiles.h"
#include "control/media/archive.h"
#include "control/media/messagestore.h"
#include "control/media/recordingwriter.h"
#include "control/board/onmessage.h"
#include "control/board/paths.h"
#include "control/status.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <thread>

namespace norvakctl {

namespace {

using Clock = std::chrono::steady_clock;

// Monotonic time, good for measuring the delay between two events but not for telling the time of
// day.
std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Stands in for a line that could not be made (the board does not start).
class NoLine final : public Line {
public:
    // Asks for no frames, so a port holding this line is never stepped on the line's account.
    bool NeedsFrames() const override { return false; }
    LineSignals Step(std::int64_t) override { return {}; }
    void Audio(std::int64_t, std::span<const std::int16_t>, std::span<std::int16_t>) override {}
    void OffHook(std::int64_t) override {}
    void OnHook(std::int64_t) override {}
    void Close(std::int64_t) override {}
    LineState State() const override { return {}; }
    bool Usable(std::string* reason) const override
    {
        if (reason)
            *reason = "no line";
        return false;
    }
};

// The OnRecordStop status of a recording cut by a write error.
constexpr int kRecordStopWriteError = 4;

} // namespace

// ------------------------------------------------------------- playback ----

// What a port plays: a file decoded once and shared by every port that
// plays it (a greeting), or a file read as it plays (one too long to keep).
class PlaySource {
public:
    explicit PlaySource(std::unique_ptr<AudioFileReader> reader) : reader_(std::move(reader)) {}
    explicit PlaySource(std::shared_ptr<const std::vector<std::int16_t>> samples) : samples_(std::move(samples)) {}

    std::size_t Read(std::span<std::int16_t> out)
    {
        if (reader_)
            return reader_->Read(out);
        const std::size_t n = std::min(out.size(), samples_->size() - pos_);
        std::copy_n(samples_->data() + pos_, n, out.data());
        pos_ += n;
        return n;
    }
    bool AtEnd() const { return reader_ ? reader_->AtEnd() : pos_ >= samples_->size(); }

private:
    std::unique_ptr<AudioFileReader> reader_;
    std::shared_ptr<const std::vector<std::int16_t>> samples_;
    std::size_t pos_ = 0;
};

// Files decoded for playing (DecodedFiles): PlayFile of a greeting that
// every caller hears decodes it once, and then costs its checks only.
// Files up to kMaxSeconds by their header are decoded whole and kept, at
// most kMaxFiles; a file longer than its header said (past kMaxSeconds and
// one more second) is played as it is read.
struct PlayCache {
    static constexpr int kMaxSeconds = 60;
    static constexpr std::size_t kMaxFiles = 8;
    // Past this the decoding in OpenForPlay stops and the file is played as
    // it is read; what it keeps may end up to a frame past it.
    static constexpr std::size_t kMostSamples = static_cast<std::size_t>(kMaxSeconds + 1) * kSampleRateHz;
    DecodedFiles files{kMaxFiles, kMostSamples + kFrameSamples};
};

// ---------------------------------------------------------------- ports ----

struct Port {
    std::mutex mu;
    int number = 0;
    int thread = 0; // the media thread that steps it
    std::int64_t frame = 0; // the port's media clock (frames stepped)
    std::vector<BoardEvent> outbox;

    // The line and the hook.
    std::unique_ptr<Line> line;
    bool offHook = false;
    std::int64_t afterPickupDue = -1;
    // The settle time (frames) of a Pickup whose call the line has not yet
    // established: it starts when the line reports the call established.
    std::int64_t settleAfterEstablished = -1;
    std::int64_t farEndGoneFrame = -1; // disconnect supervision: when the far end went
    // In a call (off hook, or a call on the line) or idle, and since which
    // frame: followed by the media thread, read by Status.
    bool inCall = false;
    std::int64_t inCallSinceFrame = 0;
    int rxGainDb = 0;
    // Linear factor for rxGainDb, computed once in Operation24 so that the frame loop only
    // multiplies.
    float rxGain = 1.0f;

    // Playback.
    std::unique_ptr<PlaySource> player;
    std::unique_ptr<PlaySource> playerNext;

    // Recording: written by the recording writer's thread (see
    // recordingwriter.h); a stopped recording waits in `ended` until the
    // thread that stopped it has completed its files outside the mutex.
    std::unique_ptr<QueuedRecorder> recorder;
    int recordedSeconds = 0;
    bool recordStarting = false; // RecordFile is opening the files
    std::string recordCaller;    // the recording's caller, as its strings keep it
    struct Ended {
        std::unique_ptr<QueuedRecorder> recorder;
        int status;
        std::thread::id by;
        std::string caller;
    };
    // What follows each kept recording (on_message, discard_empty); null
    // when the configuration asks for nothing.
    std::shared_ptr<const MessageActions> actions;
    std::vector<Ended> ended;
    PortMessages messages;

    // Listening.
    SilenceDetector silence;
    // Null until CreateCallProgress; modes other than 0 need it.
    std::unique_ptr<CallProgressDetector> progress;
    // 0 is off, 1 reports busy, 2 dial tone, 3 every tone as an audio signal, 4 all of these.
    int progressMode = 0;

    // Input buffer: the last inputSeconds of what the line received.
    // Only what the line wrote is read back: the buffer is not cleared when
    // it is made (the operation touches none of its pages). One of the
    // board's (Impl::TakeInput), given back when the buffer is disabled.
    std::int16_t* inputData = nullptr;
    std::span<std::int16_t> input;
    // Where the next sample goes. Once the buffer has wrapped, this is also where the oldest
    // sample lies.
    std::size_t inputPos = 0;
    bool inputFull = false;

    void Emit(norvak::Ev ev, std::int32_t arg = 0)
    {
        outbox.push_back(BoardEvent{static_cast<std::int16_t>(number), ev, arg, NowNs()});
    }
    bool Active() const { return offHook || afterPickupDue >= 0 || player || recorder || line->NeedsFrames(); }
    void NoteInCall(bool now, std::int64_t atFrame)
    {
        if (now != inCall) {
            inCall = now;
            inCallSinceFrame = atFrame;
        }
    }
};

struct Board::Impl {
    std::mutex cfgMu;
    // Parsed configurations by full path, shared by the ports and kept as long as the board; a
    // file changed after its first load is not read again.
    std::map<std::string, std::shared_ptr<const CallProgressConfig>> cpConfigs;
    std::atomic<std::int64_t> mediaFrames{0};

    // The kinds of line in use, by name, and why the lines could not be made.
    std::map<std::string, std::unique_ptr<LineKind>> kinds;
    // The first failure met in the constructor; if it is not empty, Start refuses and returns it.
    std::string lineError;

    std::mutex shutdownMu;
    std::vector<std::function<void()>> onShutdown;

    mutable std::mutex statsMu;
    BoardStats stats;

    PlayCache played;

    // Input buffers, by their samples. They are made a batch at a time, in
    // one allocation: calls that start together (in the same frame) enable
    // their buffers together, and a fresh allocation each costs the
    // apartment's thread a page fault or two in the heap, which made the
    // first burst after a start several microseconds slower a call than the
    // next.  The pages of a batch are touched only as the lines fill the
    // buffers.  A buffer given back by DisableInputBuffer serves the next
    // EnableInputBuffer of its size; all are released when the board goes.
    std::mutex inputsMu;
    std::map<std::size_t, std::vector<std::int16_t*>> inputs; // free, by samples
    std::vector<std::unique_ptr<std::int16_t[]>> inputBatches;

    std::int16_t* TakeInput(std::size_t samples)
    {
        std::lock_guard lk(inputsMu);
        auto& free = inputs[samples];
        if (free.empty()) {
            constexpr std::size_t kBatchBytes = 256 * 1024;
            constexpr std::size_t kMostInABatch = 16;
            const std::size_t count =
                std::clamp<std::size_t>(kBatchBytes / (samples * sizeof(std::int16_t)), 1, kMostInABatch);
            inputBatches.emplace_back(new std::int16_t[count * samples]);
            for (std::size_t i = count; i-- > 0;)
                free.push_back(inputBatches.back().get() + i * samples);
        }
        std::int16_t* data = free.back();
        free.pop_back();
        return data;
    }
    void GiveBackInput(std::int16_t* data, std::size_t samples)
    {
        if (!data)
            return;
        std::lock_guard lk(inputsMu);
        inputs[samples].push_back(data);
    }

    // The archive folder of the last RecordFile's text and path.
    std::mutex archiveMu;
    std::string archiveText, archivePath, archiveDir;

    // Whether the boards run installed (paths.h InstalledLayout), looked at
    // once: it decides the default archive folder.
    bool installed = false;

    // By media thread: ports whose outbox got events off the media thread
    // (a recording completed), to be posted before the next frame (under
    // the board's wakeMu_).
    std::vector<std::vector<Port*>> flushes;

    // Recordings handed to the writer to complete (CompleteLater).
    std::mutex completingMu;
    std::condition_variable completed;
    int completing = 0;
    void WaitCompletions()
    {
        std::unique_lock lk(completingMu);
        completed.wait(lk, [&] { return completing == 0; });
    }
};

namespace {

// Call with the port mutex held. Does nothing when nothing plays, so each playback gives one
// OnPlayStop. The status tells why: 0 the audio ended, 1 StopPlayFile, 2 the port went on hook, 3
// the board shut down.
void StopPlayback(Port& p, int status)
{
    if (!p.player)
        return;
    p.player.reset();
    p.playerNext.reset();
    p.Emit(norvak::Ev::OnPlayStop, status);
}

// Stops the port's recording (port mutex held); its files are completed and
// OnRecordStop emitted by CompleteRecordings, which the same thread calls
// once it has let go of the mutex.
void StopRecording(Port& p, int status)
{
    if (!p.recorder)
        return;
    p.ended.push_back(Port::Ended{std::move(p.recorder), status, std::this_thread::get_id(), p.recordCaller});
    ++p.messages.ending;
}

// The recordings this thread stopped on the port (port mutex NOT held).
std::vector<Port::Ended> TakeMine(Port& p)
{
    std::vector<Port::Ended> mine;
    std::lock_guard lk(p.mu);
    const auto self = std::this_thread::get_id();
    for (auto it = p.ended.begin(); it != p.ended.end();) {
        if (it->by == self) {
            mine.push_back(std::move(*it));
            it = p.ended.erase(it);
        } else {
            ++it;
        }
    }
    return mine;
}

// A recording's files are complete (ok) or a write failed (err says why,
// also on standard error): its OnRecordStop, with the status it was stopped
// with or 4, and the port's counts.  A kept message goes to the process's
// message notifier (onmessage.h) first, when the settings ask for it.
void RecordingCompleted(Port& p, int status, bool ok, const std::string& err, const std::string& archivePath,
                        const std::string& caller)
{
    if (!ok) {
        status = kRecordStopWriteError;
        const std::string why = "port " + std::to_string(p.number) + ": the recording stopped on a write error: " + err;
        std::fprintf(stderr, "norvak: %s\n", why.c_str());
        KeepStatusReason(kRecordCreateFailed, why); // GetErrorMessage(1112) says why
    } else if (status != kRecordStopWriteError && p.actions) {
        ProcessMessageNotifier().Post(p.actions, ArchivedMessageInfo{archivePath, p.number, caller});
    }
    std::lock_guard lk(p.mu);
    p.Emit(norvak::Ev::OnRecordStop, status);
    --p.messages.ending;
    if (status == kRecordStopWriteError) {
        ++p.messages.lost;
        p.messages.lastLoss = "port " + std::to_string(p.number) + ": the recording stopped on a write error" +
                              (err.empty() ? std::string() : ": " + err);
    } else {
        ++p.messages.kept;
    }
}

// Completes the recordings this thread stopped on the port, here (the
// board's shutdown): the last second and the headers are written, then
// their OnRecordStop emitted.
void CompleteRecordings(Port& p)
{
    for (auto& e : TakeMine(p)) {
        std::string err;
        const bool ok = e.recorder->Finish(&err);
        const std::string archivePath = e.recorder->ArchivePath();
        e.recorder.reset();
        RecordingCompleted(p, e.status, ok, err, archivePath, e.caller);
    }
}

} // namespace

// ---------------------------------------------------------------- board ----

Board::Board(BoardConfig config, std::string dataDir, std::shared_ptr<EventOutlet> outlet,
             const std::map<std::string, LineKindFactory>* kinds)
    : config_(std::move(config)), instance_(InstanceName(config_)), dataDir_(std::move(dataDir)),
      outlet_(std::move(outlet)), impl_(new Impl)
{
    std::shared_ptr<MessageActions> actions;
    if (!config_.onMessage.empty() || config_.discardEmpty) {
        actions = std::make_shared<MessageActions>();
        actions->program = config_.onMessage;
        actions->timeoutMs = config_.onMessageTimeoutS * 1000;
        actions->discardEmpty = config_.discardEmpty;
        actions->country = config_.country;
        actions->machine = instance_;
        auto tones = std::make_shared<CallProgressConfig>();
        if (!LoadCallProgressConfig(dataDir_ + "/cp_default.cfg", tones.get(), nullptr))
            *tones = BuiltInCallProgressConfig();
        actions->tones = std::move(tones);
    }
    ports_.reserve(config_.PortCount());
    for (int i = 0; i < config_.PortCount(); ++i) {
        auto p = std::make_unique<Port>();
        p->number = i + 1;
        p->actions = actions;
        const std::string kind = config_.LineKindOf(p->number);
        auto it = impl_->kinds.find(kind);
        if (it == impl_->kinds.end()) {
            const auto& known = kinds ? *kinds : LineKinds();
            auto f = known.find(kind);
            if (f == known.end()) {
                if (impl_->lineError.empty())
                    impl_->lineError = "unknown kind of line \"" + kind + "\"";
            } else {
                it = impl_->kinds.emplace(kind, f->second(config_, dataDir_)).first;
            }
        }
        std::string err;
        if (it != impl_->kinds.end() && it->second)
            p->line = it->second->CreateLine(p->number, *this, &err);
        if (!p->line) {
            if (impl_->lineError.empty())
                impl_->lineError = "port " + std::to_string(p->number) + ": " +
                                   (err.empty() ? "no line of kind \"" + kind + "\"" : err);
            p->line = std::make_unique<NoLine>();
        }
        ports_.push_back(std::move(p));
    }
}

Board::~Board()
{
    Shutdown();
    impl_->WaitCompletions();
}

void Board::CompleteLater(Port& p)
{
    for (auto& e : TakeMine(p)) {
        {
            std::lock_guard lk(impl_->completingMu);
            ++impl_->completing;
        }
        Port* pp = &p;
        const int status = e.status;
        QueuedRecorder::FinishLater(std::move(e.recorder), [this, pp, status, caller = e.caller](
                                                                bool ok, const std::string& err,
                                                                const std::string& archivePath) {
            RecordingCompleted(*pp, status, ok, err, archivePath, caller);
            activity_.fetch_add(1);
            {
                // At real time its OnRecordStop leaves at once, not with the
                // next frame (lockstep: with the next step).
                std::lock_guard lk(wakeMu_);
                if (!config_.lockstep && static_cast<std::size_t>(pp->thread) < impl_->flushes.size())
                    impl_->flushes[static_cast<std::size_t>(pp->thread)].push_back(pp);
                wake_.notify_all();
            }
            std::lock_guard lk(impl_->completingMu);
            if (--impl_->completing == 0)
                impl_->completed.notify_all();
        });
    }
}

bool Board::Start(std::string* error)
{
    if (running_)
        return true;
    if (!impl_->lineError.empty()) {
        if (error)
            *error = impl_->lineError;
        return false;
    }
    impl_->installed = InstalledLayout();
    std::vector<LineKind*> started;
    for (auto& [name, kind] : impl_->kinds) {
        std::string err;
        if (!kind->Start(&err)) {
            for (auto* k : started)
                k->Stop();
            if (error)
                *error = name + " lines: " + err;
            return false;
        }
        started.push_back(kind.get());
    }
    if (!config_.onMessage.empty() || config_.discardEmpty)
        ProcessMessageNotifier(); // its thread starts here, not on a media thread
    stop_ = false;
    const int threads = std::min(config_.mediaThreads, std::max(1, config_.PortCount()));
    impl_->flushes.assign(static_cast<std::size_t>(threads), {});
    for (std::size_t i = 0; i < ports_.size(); ++i)
        ports_[i]->thread = static_cast<int>(i % static_cast<std::size_t>(threads));
    try {
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, t] { Run(t); });
    } catch (const std::exception& e) {
        stop_ = true;
        for (auto& th : threads_)
            th.join();
        threads_.clear();
        for (auto* k : started)
            k->Stop();
        if (error)
            *error = e.what();
        return false;
    }
    running_ = true;
    return true;
}

void Board::Shutdown()
{
    if (!running_.exchange(false))
        return;
    stop_ = true;
    {
        std::lock_guard lk(wakeMu_);
        wake_.notify_all();
    }
    outlet_->Wake();
    for (auto& th : threads_)
        th.join();
    threads_.clear();
    // Recordings being completed by the writer emit their OnRecordStop
    // before the shutdown's own.
    impl_->WaitCompletions();
    std::vector<BoardEvent> batch;
    for (auto& pp : ports_) {
        Port& p = *pp;
        {
            std::lock_guard lk(p.mu);
            StopPlayback(p, 3);
            StopRecording(p, 3);
            p.offHook = false;
            p.afterPickupDue = -1;
            p.settleAfterEstablished = -1;
            p.silence.Disarm();
            p.line->Close(p.frame);
        }
        CompleteRecordings(p);
        std::lock_guard lk(p.mu);
        for (auto& e : p.outbox)
            batch.push_back(e);
        p.outbox.clear();
    }
    if (!batch.empty())
        outlet_->Post(std::move(batch));
    for (auto& pp : ports_)
        pp->line->Flush();
    for (auto& [name, kind] : impl_->kinds)
        kind->Stop();
    std::vector<std::function<void()>> fs;
    {
        std::lock_guard lk(impl_->shutdownMu);
        fs.swap(impl_->onShutdown);
    }
    for (auto& f : fs)
        f();
}

void Board::OnShutdown(std::function<void()> f)
{
    std::lock_guard lk(impl_->shutdownMu);
    impl_->onShutdown.push_back(std::move(f));
}

// Returns null for a number outside 1 to the port count; the operations turn that into
// kPortOutOfRange.
Port* Board::Find(int port) const
{
    if (port < 1 || port > static_cast<int>(ports_.size()))
        return nullptr;
    return ports_[port - 1].get();
}

void Board::Wake()
{
    // The counter ends the idle wait of a lockstep thread. A real-time thread comes round every
    // frame anyway, so it is not notified.
    activity_.fetch_add(1);
    if (config_.lockstep) {
        std::lock_guard lk(wakeMu_);
        wake_.notify_all();
    }
}

// The port goes on hook: its playback and recording end with the hang-up
// status, its listening stops, its line's call ends (port mutex held).
void Board::Release(Port& p)
{
    // Only queues the recording in `ended`: the caller must call CompleteRecordings on the same
    // thread once the mutex is free, or OnRecordStop is never emitted.
    StopPlayback(p, 2);
    StopRecording(p, 2);
    p.offHook = false;
    p.afterPickupDue = -1;
    p.settleAfterEstablished = -1;
    // Without this the release condition in Run would still hold in the next frame and release the
    // port again.
    p.farEndGoneFrame = -1;
    p.silence.Disarm();
    if (p.progress)
        p.progress->Reset();
    p.line->OnHook(p.frame);
}

// Follows the frame count of media thread 0, so in lockstep it is media time and not elapsed real
// time.
std::int64_t Board::MediaMs() const { return impl_->mediaFrames.load() * kFrameMs; }

bool Board::LineUsable(int port, std::string* reason) const
{
    Port* p = Find(port);
    if (!p) {
        if (reason)
            *reason = "no such port";
        return false;
    }
    return p->line->Usable(reason);
}

BoardStats Board::Stats() const
{
    std::lock_guard lk(impl_->statsMu);
    return impl_->stats;
}

void Board::ResetStats()
{
    std::lock_guard lk(impl_->statsMu);
    impl_->stats = BoardStats{};
}

PortStatus Board::Status(int port) const
{
    PortStatus s;
    Port* p = Find(port);
    if (!p)
        return s;
    {
        std::lock_guard lk(p->mu);
        s.offHook = p->offHook;
        s.playing = p->player != nullptr;
        s.recording = p->recorder != nullptr;
        s.line = p->line->State();
        s.messages = p->messages;
        s.inCall = p->inCall;
        s.inCallSinceMs = p->inCallSinceFrame * kFrameMs;
    }
    s.kind = config_.LineKindOf(port);
    s.usable = p->line->Usable(&s.unusableReason); // no lock of the board held
    return s;
}

std::vector<std::int16_t> Board::InputBuffer(int port) const
{
    Port* p = Find(port);
    if (!p)
        return {};
    std::lock_guard lk(p->mu);
    if (p->input.empty())
        return {};
    std::vector<std::int16_t> r;
    // Once the buffer has wrapped, the oldest samples start at inputPos. With 8000 samples and
    // inputPos at 160, the result is 160 to 7999 followed by 0 to 159, in order of time; before
    // the first wrap it is just 0 to inputPos - 1.
    if (p->inputFull)
        r.insert(r.end(), p->input.begin() + static_cast<std::ptrdiff_t>(p->inputPos), p->input.end());
    r.insert(r.end(), p->input.begin(), p->input.begin() + static_cast<std::ptrdiff_t>(p->inputPos));
    return r;
}

// Runs f with the port's mutex held. The mutex is not recursive, so f must not call operations of
// this board on the same port; what it leaves for the line to send goes out in the Flush after the
// unlock.
bool Board::WithLine(int port, const std::function<void(Line&, const PortView&)>& f)
{
    Port* p = Find(port);
    if (!p)
        return false;
    {
        std::lock_guard lk(p->mu);
        f(*p->line, PortView{p->number, p->frame, p->offHook});
    }
    p->line->Flush();
    Wake();
    return true;
}

// ----------------------------------------------------------- operations ----

#define NV_PORT(port)        \
    Port* pp = Find(port);   \
    if (!pp)                 \
        return kPortOutOfRange; \
    Port& p = *pp;           \
    std::unique_lock lk(p.mu)

int Board::Pickup(int port, std::int32_t settleMs)
{
    if (settleMs < 0 || settleMs > 60000)
        return Find(port) ? kInvalidParameter : kPortOutOfRange;
    Port* pp = Find(port);
    if (!pp)
        return kPortOutOfRange;
    {
        Port& p = *pp;
        std::lock_guard lk(p.mu);
        if (p.offHook)
            return kAlreadyOffHook;
        p.offHook = true;
        p.farEndGoneFrame = -1;
        if (p.progress)
            p.progress->Reset();
        // Must come before State is read below, because the answer itself decides whether the line
        // is still establishing the call.
        p.line->OffHook(p.frame);
        // The settle time runs from the call's establishment: at once on a
        // line that establishes it with the answer, else from the frame the
        // line reports it (see Run).
        if (p.line->State().establishing) {
            p.afterPickupDue = -1;
            p.settleAfterEstablished = settleMs / kFrameMs;
        } else {
            // The 1 puts the event in a later frame even with no settle time. With 20 ms frames, a
            // settle time of 100 ms given at frame 10 makes 10 + 1 + 5, so OnAfterPickup comes in
            // frame 16.
            p.afterPickupDue = p.frame + 1 + settleMs / kFrameMs;
            p.settleAfterEstablished = -1;
        }
    }
    pp->line->Flush();
    Wake();
    return kOk;
}

int Board::Hangup(int port)
{
    Port* pp = Find(port);
    if (!pp)
        return kPortOutOfRange;
    {
        Port& p = *pp;
        std::lock_guard lk(p.mu);
        if (!p.offHook) {
            p.afterPickupDue = -1;
            p.settleAfterEstablished = -1;
            return kOk;
        }
        Release(p);
    }
    CompleteLater(*pp);
    pp->line->Flush();
    Wake();
    return kOk;
}

int Board::EnableCallProgress(int port, int mode)
{
    NV_PORT(port);
    if (mode < 0 || mode > 4)
        return kInvalidMode;
    if (!p.progress)
        return kNoCallProgress;
    // Setting the mode that is already active keeps what the detector has gathered so far; only a
    // change starts it afresh.
    if (mode != p.progressMode)
        p.progress->Reset();
    p.progressMode = mode;
    return kOk;
}

int Board::Operation24(int port, int gainDb)
{
    NV_PORT(port);
    if (gainDb < -24 || gainDb > 24)
        return kInvalidParameter;
    p.rxGainDb = gainDb;
    // 20 dB gives a factor of 10 and 6 dB about 2. At 0 dB the frame loop skips the multiplication
    // altogether.
    p.rxGain = static_cast<float>(std::pow(10.0, gainDb / 20.0));
    return kOk;
}

namespace {

// Opens a file to play; a failure is reported (ReportStatus) and its reason
// is also left in *why.  A file that the cache holds as it is now is not
// opened again.
int OpenForPlay(const std::string& path, PlayCache& cache, std::unique_ptr<PlaySource>* out, std::string* why)
{
    auto fail = [&](int code, std::string reason) {
        *why = reason;
        return ReportStatus(code, reason);
    };
    if (path.empty())
        return fail(kFileNotFound, "no file named");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(kFileNotFound, path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(kFileNotFound, path + ": not a regular file");
    if (::access(path.c_str(), R_OK) != 0)
        return fail(kFileNotFound, path + ": " + std::strerror(errno));
    if (auto kept = cache.files.Find(path, st)) {
        *out = std::make_unique<PlaySource>(std::move(kept));
        return kOk;
    }
    std::string err;
    auto reader = AudioFileReader::Open(path, &err);
    if (!reader)
        return fail(kNotAudio, err.empty() ? path + ": not audio that the boards decode" : err);
    if (reader->DurationSeconds() > PlayCache::kMaxSeconds || DecodedFiles::RecentlyChanged(st)) {
        *out = std::make_unique<PlaySource>(std::move(reader));
        return kOk;
    }
    // Decoded whole, a frame at a time as the media thread would read it,
    // into room for as long as the header says (and a frame): the samples
    // are not moved as they grow, and the pages are touched once.
    auto samples = std::make_shared<std::vector<std::int16_t>>();
    std::int16_t frame[kFrameSamples];
    const std::size_t most = PlayCache::kMostSamples;
    samples->reserve(std::min(most, static_cast<std::size_t>(std::ceil(reader->DurationSeconds() * kSampleRateHz))) +
                     kFrameSamples);
    for (;;) {
        const std::size_t got = reader->Read(std::span<std::int16_t>(frame, kFrameSamples));
        samples->insert(samples->end(), frame, frame + got);
        if (got < static_cast<std::size_t>(kFrameSamples))
            break;
        if (samples->size() > most) {
            // Longer than its header said: played as it is read.
            reader = AudioFileReader::Open(path, &err);
            if (!reader)
                return fail(kNotAudio, err.empty() ? path + ": not audio that the boards decode" : err);
            *out = std::make_unique<PlaySource>(std::move(reader));
            return kOk;
        }
    }
    if (samples->capacity() - samples->size() > static_cast<std::size_t>(kFrameSamples))
        samples->shrink_to_fit(); // shorter than its header said
    cache.files.Keep(path, st, samples);
    *out = std::make_unique<PlaySource>(std::move(samples));
    return kOk;
}

} // namespace

int Board::PlayFile(int port, const std::string& path, const std::string& next, std::int32_t startMs)
{
    if (!Find(port))
        return kPortOutOfRange;
    if (startMs < 0)
        return kInvalidParameter;
    // Files are opened before the port is locked: decoding headers may take
    // a while and the media thread must not wait for it.
    std::unique_ptr<PlaySource> first, second;
    std::string why;
    int s = OpenForPlay(path, impl_->played, &first, &why);
    if (s == kOk && !next.empty())
        s = OpenForPlay(next, impl_->played, &second, &why);
    if (s != kOk) {
        // Counted for whoever follows the port's call: a caller who was
        // answered but not greeted leaves no message.
        Port& p = *Find(port);
        std::lock_guard lk(p.mu);
        if (p.offHook) {
            ++p.messages.greetingsFailed;
            p.messages.lastGreetingFailure = "port " + std::to_string(port) + ": " + StatusTextUtf8(s) + ": " + why;
        }
        return s;
    }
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
    if (!p.offHook)
        return kOnHook;
    if (p.player)
        return kPortBusy;
    p.player = std::move(first);
    p.playerNext = std::move(second);
    lk.unlock();
    Wake();
    return kOk;
}

int Board::StopPlayFile(int port)
{
    NV_PORT(port);
    if (!p.player)
        return kNotPlaying;
    StopPlayback(p, 1);
    return kOk;
}

int Board::RecordFile(int port, const std::string& path, const std::string& archive)
{
    Port* pp = Find(port);
    if (!pp)
        return kPortOutOfRange;
    Port& p = *pp;
    std::string caller; // who calls on the port's line, for the recording's strings
    {
        std::lock_guard lk(p.mu);
        if (!p.offHook)
            return kOnHook;
        if (p.recorder || p.recordStarting)
            return kPortBusy;
        p.recordStarting = !path.empty();
        caller = p.line->Caller();
    }
    if (path.empty()) {
        std::lock_guard lk(p.mu);
        ++p.messages.lost;
        p.messages.lastLoss = "port " + std::to_string(port) + ": no message path";
        return ReportStatus(kRecordCreateFailed, "no message path");
    }
    // The target is checked here (a few system calls: what the start would
    // refuse is reported now); the files are made by the recording writer,
    // before it writes the recording's first second.
    std::string dir;
    {
        std::lock_guard lk(impl_->archiveMu);
        if (impl_->archiveDir.empty() || impl_->archiveText != archive || impl_->archivePath != path) {
            impl_->archiveDir = ResolveArchiveDir(archive, config_.archive, path, impl_->installed);
            impl_->archiveText = archive;
            impl_->archivePath = path;
        }
        dir = impl_->archiveDir;
    }
    MessageRecorder::Options options;
    options.instance = instance_;
    std::string err;
    const bool started = CheckRecordingTarget(path, dir, &err, options.instance);
    std::unique_ptr<QueuedRecorder> queued;
    if (started)
        queued = std::make_unique<QueuedRecorder>(
            QueuedRecorder::StartTarget{path, dir, port, caller, std::chrono::system_clock::now(), options},
            RetentionPolicy{config_.keepMessages, config_.keepDays, options.instance});
    {
        std::unique_lock lk(p.mu);
        p.recordStarting = false;
        if (!started) {
            const std::string why = err.empty() ? path + ": cannot be created" : err;
            ++p.messages.lost;
            p.messages.lastLoss = "port " + std::to_string(port) + ": " + why;
            lk.unlock();
            return ReportStatus(kRecordCreateFailed, why);
        }
        if (!p.offHook) {
            // Hung up meanwhile: an empty message, kept (unless
            // discard_empty removes it).
            lk.unlock();
            auto actions = p.actions;
            const std::string stored = CallerText(caller);
            QueuedRecorder::FinishLater(std::move(queued), [actions, port, stored](bool ok, const std::string&,
                                                                                   const std::string& archivePath) {
                if (ok && actions)
                    ProcessMessageNotifier().Post(actions, ArchivedMessageInfo{archivePath, port, stored});
            });
            return kOnHook;
        }
        p.recorder = std::move(queued);
        p.recordedSeconds = 0;
        p.recordCaller = CallerText(caller);
        ++p.messages.started;
    }
    ClearStatusReason(kRecordCreateFailed);
    Wake();
    return kOk;
}

int Board::StopRecordFile(int port)
{
    {
        NV_PORT(port);
        if (!p.recorder)
            return kNotRecording;
        StopRecording(p, 1);
    }
    CompleteLater(*Find(port));
    return kOk;
}

int Board::IsPlaying(int port, bool* playing)
{
    NV_PORT(port);
    *playing = p.player != nullptr;
    return kOk;
}

int Board::IsRecording(int port, bool* recording)
{
    NV_PORT(port);
    *recording = p.recorder != nullptr;
    return kOk;
}

int Board::SetSilenceThreshold(int port, int db)
{
    NV_PORT(port);
    p.silence.SetThresholdDb(db);
    return kOk;
}

int Board::CreateCallProgress(int port, const std::string& file)
{
    if (!Find(port))
        return kPortOutOfRange;
    if (file.empty())
        return ReportStatus(kCallProgressConfig, "no file named");
    // A name that does not begin with a slash is taken relative to the data directory.
    std::string path = file[0] == '/' ? file : dataDir_ + "/" + file;
    std::shared_ptr<const CallProgressConfig> cfg;
    {
        // Held during the load as well, so ports asking for the same file at once parse it a
        // single time. A failed load is not stored, so the next call tries again.
        std::lock_guard lk(impl_->cfgMu);
        auto it = impl_->cpConfigs.find(path);
        if (it != impl_->cpConfigs.end()) {
            cfg = it->second;
        } else {
            auto c = std::make_shared<CallProgressConfig>();
            std::string err;
            if (!LoadCallProgressConfig(path, c.get(), &err))
                return ReportStatus(kCallProgressConfig, err);
            impl_->cpConfigs[path] = cfg = c;
        }
    }
    // Built before the port is locked, so the media thread does not wait for it.
    auto det = std::make_unique<CallProgressDetector>(*cfg, config_.country);
    NV_PORT(port);
    p.progress = std::move(det);
    // A new detector starts switched off; EnableCallProgress has to follow before any tone is
    // reported.
    p.progressMode = 0;
    return kOk;
}

int Board::DestroyCallProgress(int port)
{
    NV_PORT(port);
    p.progress.reset();
    p.progressMode = 0;
    return kOk;
}

int Board::EnableInputBuffer(int port, int seconds)
{
    if (!Find(port))
        return kPortOutOfRange;
    if (seconds < 1 || seconds > 60)
        return kInvalidParameter;
    const auto samples = static_cast<std::size_t>(seconds) * kSampleRateHz;
    std::int16_t* const data = impl_->TakeInput(samples);
    std::int16_t* old = nullptr;
    std::size_t oldSize = 0;
    {
        NV_PORT(port);
        old = std::exchange(p.inputData, data);
        oldSize = p.input.size();
        p.input = std::span<std::int16_t>(data, samples);
        p.inputPos = 0;
        p.inputFull = false;
    }
    impl_->GiveBackInput(old, oldSize);
    return kOk;
}

int Board::DisableInputBuffer(int port)
{
    std::int16_t* old = nullptr;
    std::size_t oldSize = 0;
    {
        NV_PORT(port);
        old = std::exchange(p.inputData, nullptr);
        oldSize = p.input.size();
        p.input = {};
        p.inputPos = 0;
        p.inputFull = false;
    }
    impl_->GiveBackInput(old, oldSize);
    return kOk;
}

int Board::EnableSilenceDetection(int port, std::int32_t maxSilenceMs, int minSoundMs)
{
    NV_PORT(port);
    p.silence.Arm(maxSilenceMs, minSoundMs);
    return kOk;
}

int Board::DisableSilenceDetection(int port)
{
    NV_PORT(port);
    p.silence.Disarm();
    return kOk;
}

#undef NV_PORT

// ---------------------------------------------------------- media clock ----

void Board::Run(int thread)
{
    std::vector<Port*> slice;
    const int n = std::min(config_.mediaThreads, std::max(1, config_.PortCount()));
    for (std::size_t i = static_cast<std::size_t>(thread); i < ports_.size(); i += static_cast<std::size_t>(n))
        slice.push_back(ports_[i].get());

    const bool lockstep = config_.lockstep;
    // A board's media clock is real time: where the system allows it, its
    // thread runs before the program's own threads (the lowest real-time
    // priority), so a busy window or a loaded machine does not make a frame
    // late.  Lockstep runs at no pace and keeps the normal scheduling.
    if (!lockstep) {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); // refused: normal scheduling
    }
    const std::int64_t releaseMs = config_.disconnectReleaseMs;
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(kFrameMs * 1e6 / config_.timeScale));
    const auto start = Clock::now();
    std::vector<BoardEvent> batch;
    std::vector<Port*> stepped;
    std::vector<Port*> recordingsEnded;
    std::int64_t frame = 0;
    bool idle = false;
    alignas(16) std::int16_t tx[kFrameSamples];
    alignas(16) std::int16_t rx[kFrameSamples];

    while (!stop_) {
        auto deadline = start + period * (frame + 1);
        if (lockstep) {
            outlet_->WaitDelivered(stop_);
            if (idle) {
                // Every line is at rest: the clock stands still until an
                // operation or a line changes something.
                std::unique_lock lk(wakeMu_);
                std::uint64_t seen = activity_.load();
                wake_.wait_for(lk, std::chrono::milliseconds(50),
                               [&] { return stop_ || activity_.load() != seen; });
            }
            if (stop_)
                break;
        } else {
            // Until the frame is due, events that arose off the media
            // thread (a recording's files completed) are posted as they come.
            const auto due = start + period * frame;
            auto& flushes = impl_->flushes[static_cast<std::size_t>(thread)];
            while (Clock::now() < due && !stop_) {
                std::vector<Port*> flush;
                {
                    std::unique_lock lk(wakeMu_);
                    wake_.wait_until(lk, due, [&] { return stop_.load() || !flushes.empty(); });
                    flush.swap(flushes);
                }
                for (Port* pp : flush) {
                    std::lock_guard lk(pp->mu);
                    batch.insert(batch.end(), pp->outbox.begin(), pp->outbox.end());
                    pp->outbox.clear();
                }
                if (!batch.empty()) {
                    outlet_->Post(std::move(batch));
                    batch.clear();
                }
            }
            if (stop_)
                break;
        }
        auto t0 = Clock::now();
        for (Port* pp : slice) {
            Port& p = *pp;
            std::lock_guard lk(p.mu);
            p.frame = frame;
            if (!p.Active() && p.outbox.empty()) {
                p.NoteInCall(false, frame);
                continue;
            }
            stepped.push_back(pp);
            // The line's signals: ringing, the far end gone.
            const LineSignals sig = p.line->Step(frame);
            p.NoteInCall(p.offHook || p.line->State().callPresent, frame);
            if (sig.ringBurst)
                p.Emit(norvak::Ev::OnRingDetected);
            // Disconnect supervision: a port left off hook after its far end
            // has gone is released as Hangup would, its playback and
            // recording stopped with the hang-up status.
            if (sig.established && p.offHook && p.settleAfterEstablished >= 0) {
                p.afterPickupDue = frame + p.settleAfterEstablished;
                p.settleAfterEstablished = -1;
            }
            if (sig.farEndGone && p.offHook) {
                p.farEndGoneFrame = frame;
                p.settleAfterEstablished = -1; // never established: no OnAfterPickup
            }
            if (p.farEndGoneFrame >= 0 && releaseMs > 0 && (frame - p.farEndGoneFrame) * kFrameMs >= releaseMs)
                Release(p);
            if (p.afterPickupDue >= 0 && frame >= p.afterPickupDue) {
                p.afterPickupDue = -1;
                p.Emit(norvak::Ev::OnAfterPickup);
            }
            if (p.offHook) {
                // What the board sends into the line.
                if (p.player) {
                    std::size_t got = p.player->Read(std::span<std::int16_t>(tx, kFrameSamples));
                    while (got < static_cast<std::size_t>(kFrameSamples) && p.playerNext) {
                        p.player = std::move(p.playerNext);
                        got += p.player->Read(std::span<std::int16_t>(tx + got, kFrameSamples - got));
                    }
                    std::fill(tx + got, tx + kFrameSamples, 0);
                    if (got < static_cast<std::size_t>(kFrameSamples) || (p.player->AtEnd() && !p.playerNext))
                        StopPlayback(p, 0);
                } else {
                    std::fill(tx, tx + kFrameSamples, 0);
                }
                // What the line brings back.
                std::fill(rx, rx + kFrameSamples, 0);
                p.line->Audio(frame, std::span<const std::int16_t>(tx, kFrameSamples),
                              std::span<std::int16_t>(rx, kFrameSamples));
                if (p.rxGainDb != 0)
                    for (auto& s : rx)
                        s = static_cast<std::int16_t>(
                            std::clamp(std::lround(s * p.rxGain), -32768L, 32767L));
                std::span<const std::int16_t> in(rx, kFrameSamples);
                if (p.recorder) {
                    if (!p.recorder->Write(in)) {
                        StopRecording(p, kRecordStopWriteError);
                    } else {
                        int sec = static_cast<int>(p.recorder->SamplesReceived() / kSampleRateHz);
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
                // Listening: with supervision on, the tone detector reads the
                // frame once for its filters and the level, and the silence
                // detector takes that level; nothing runs for a port whose
                // detection is off.  Silence is reported before tones.
                const bool supervising = p.progress && p.progressMode != 0;
                const Tone t = supervising ? p.progress->ProcessFrame(in) : Tone::None;
                if (p.silence.Armed()) {
                    const SilenceDetector::Change change =
                        supervising ? p.silence.ProcessMeanSquare(p.progress->LastMeanSquare())
                                    : p.silence.ProcessFrame(in);
                    switch (change) {
                    case SilenceDetector::Change::SilenceReached: p.Emit(norvak::Ev::OnSilenceDetected, 1); break;
                    case SilenceDetector::Change::SoundReturned: p.Emit(norvak::Ev::OnSilenceDetected, 0); break;
                    default: break;
                    }
                }
                if (supervising) {
                    const int m = p.progressMode;
                    if (t == Tone::Busy && (m == 1 || m == 4))
                        p.Emit(norvak::Ev::OnBusyDetected);
                    else if (t == Tone::DialTone && (m == 2 || m == 4))
                        p.Emit(norvak::Ev::OnDialToneDetected);
                    if (t != Tone::None && (m == 3 || m == 4))
                        p.Emit(norvak::Ev::OnAudioSignalDetected, static_cast<int>(t));
                }
            }
            if (!p.ended.empty())
                recordingsEnded.push_back(pp);
            batch.insert(batch.end(), p.outbox.begin(), p.outbox.end());
            p.outbox.clear();
        }
        // Recordings ended in this frame: completed by the recording writer,
        // their OnRecordStop in a later frame.
        for (Port* pp : recordingsEnded)
            CompleteLater(*pp);
        recordingsEnded.clear();
        idle = stepped.empty();
        if (!batch.empty()) {
            outlet_->Post(std::move(batch));
            batch.clear();
        }
        for (Port* pp : stepped)
            pp->line->Flush();
        stepped.clear();
        auto t1 = Clock::now();
        ++frame;
        if (thread == 0)
            impl_->mediaFrames.store(frame);
        {
            std::lock_guard lk(impl_->statsMu);
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
            impl_->stats.frames++;
            impl_->stats.totalFrameNs += ns;
            impl_->stats.maxFrameNs = std::max(impl_->stats.maxFrameNs, static_cast<std::int64_t>(ns));
            if (!lockstep && t1 > deadline)
                impl_->stats.lateFrames++;
        }
    }
}

} // namespace norvakctl
