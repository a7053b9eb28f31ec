/*
 * Plays the far end of a simulated phone line: rings the port, listens to its greeting, speaks the
 * caller's voice into it and finishes with busy tone. Place puts a shared CallState on the line;
 * from then on Step advances requests and ringing, OffHook answers, and Audio lets CallerFrame
 * hear and speak one frame. Report records progress in the CallState, where the Call methods on
 * other threads read it under its mutex, while their own wishes travel back through the atomic
 * request. Reports for a callback wait in the line until Flush, so that the callback runs outside
 * the locks taken here.
 */
#include "control/lines/sim/simline.h"

#include "control/dsp/audioformat.h"
#include "control/dsp/levelmeter.h"
#include "control/lines/sim/callstate.h"
#include "control/media/wavwriter.h"

#include <algorithm>

namespace norvakctl {

namespace {

// With 20 ms frames the cycle is 250 frames.
constexpr int kRingCycleFrames = 5000 / kFrameMs;     // 1 s on + 4 s off
constexpr double kCallerHearsDbfs = -45.0;            // the caller counts this as sound

// Hands a call's reports to its onProgress in the order they arose, also
// when the media thread and an operation on another thread deliver at the
// same time: one thread at a time sends, and sends all that is waiting.
void Deliver(std::vector<SimNotice>& notes)
{
    for (auto& n : notes) {
        CallState& c = *n.call;
        std::unique_lock lk(c.mu);
        // Skipping loses nothing: the sending thread looks at unsent again under the mutex before
        // it clears the flag. This also covers a callback that leads back here on its own thread.
        if (c.sending)
            continue;
        c.sending = true;
        while (!c.unsent.empty()) {
            // Copied and removed before the unlock, because Report may append to the deque while
            // the callback runs.
            const CallProgress p = c.unsent.front();
            c.unsent.pop_front();
            // The callback may use the Call, whose methods take this same mutex, so it must be
            // released here.
            lk.unlock();
            c.onProgress(p);
            lk.lock();
        }
        c.sending = false;
    }
    notes.clear();
}

} // namespace

// ---------------------------------------------------------------- calls ----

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

// Takes reports off the queue, so two threads waiting on one call share them between them; History
// keeps the full list.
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
    // Heard copies under the lock and the file is written after its release, so slow storage does
    // not hold up the media thread in CallerFrame.
    auto h = Heard();
    return WriteWavFile(path, h, error);
}

// Only leaves a request, which the next Step carries out. It overwrites a waiting FallSilent:
// hanging up wins.
void Call::HangUp() { s_->request.store(1); }
void Call::FallSilent()
{
    // Succeeds only when no request waits, so a hang-up not yet taken by Step is not replaced.
    int expected = 0;
    s_->request.compare_exchange_strong(expected, 2);
}

// ----------------------------------------------------------------- line ----

SimLine::SimLine(int port, std::shared_ptr<const SimExchangeSettings> settings)
    : port_(port), settings_(std::move(settings))
{
}

SimLine::~SimLine() = default;

// Needs call_ to be set. Wakes waiting threads at once, but leaves the callback to Flush.
void SimLine::Report(CallEvent e, int value, std::int64_t frame)
{
    CallState& c = *call_;
    // Frames since placing become media time: 150 frames of 20 ms give 3000 ms.
    CallProgress p{e, c.port, value, (frame - c.placedFrame) * kFrameMs};
    {
        std::lock_guard lk(c.mu);
        c.queue.push_back(p);
        c.history.push_back(p);
        // Without a callback nothing would ever drain unsent.
        if (c.onProgress)
            c.unsent.push_back(p);
        if (e == CallEvent::Ended) {
            // Set under the same lock as the queued report, so a thread that sees Ended in the
            // queue also sees the flag and the reason.
            c.ended = true;
            c.reason = static_cast<EndReason>(value);
        }
    }
    c.cv.notify_all();
    if (c.onProgress) {
        std::lock_guard lk(notesMu_);
        // The note shares ownership of the call, which keeps it alive for Flush after EndCall has
        // let go of it.
        notes_.push_back({call_, p});
        pending_.store(true, std::memory_order_release);
    }
}

void SimLine::Flush()
{
    // Spares the mutex when there is nothing to deliver.
    if (!pending_.load(std::memory_order_acquire))
        return;
    std::vector<SimNotice> notes;
    {
        std::lock_guard lk(notesMu_);
        notes.swap(notes_);
        // Cleared under the mutex that Report sets it under; a report arriving after the swap
        // raises it again and is not forgotten.
        pending_.store(false, std::memory_order_relaxed);
    }
    Deliver(notes);
}

// Ends the line's call (port mutex held).
void SimLine::EndCall(EndReason why, std::int64_t frame)
{
    if (!call_)
        return;
    // Must come before the move below, since Report works on call_.
    Report(CallEvent::Ended, static_cast<int>(why), frame);
    // From here the line is free and Place accepts a new call.
    auto c = std::move(call_);
    // A hang-up not yet signalled belongs to the old call and must not reach the next one.
    goneUnsignalled_ = false;
    if (!c->script.heardWavPath.empty()) {
        std::string err;
        std::lock_guard lk(c->mu);
        WriteWavFile(c->script.heardWavPath, c->heard, &err);
    }
}

PlaceStatus SimLine::Place(const std::shared_ptr<CallState>& c, const PortView& port)
{
    if (call_ || port.offHook)
        return PlaceStatus::LineBusy;
    // Ringing counts from the next frame: a Step for that frame sees t = 0 and starts burst 1
    // without delay.
    c->placedFrame = port.frame + 1;
    c->phase = CallState::Phase::Ringing;
    call_ = c;
    goneUnsignalled_ = false;
    return PlaceStatus::Ok;
}

LineState SimLine::State() const
{
    LineState s;
    s.callPresent = call_ != nullptr;
    s.ringing = call_ && call_->phase == CallState::Phase::Ringing;
    s.farEndGone = call_ && call_->phase == CallState::Phase::Gone;
    return s;
}

std::string SimLine::Caller() const { return call_ ? call_->script.caller : std::string(); }

void SimLine::OffHook(std::int64_t frame)
{
    if (call_ && call_->phase == CallState::Phase::Ringing) {
        CallState& c = *call_;
        // Starts the clock for the next phase: the greeting timeout when listening, the talk delay
        // when waiting. AtAnswer therefore still lets talkDelayMs pass.
        c.phaseFrame = frame;
        if (c.script.start == CallerScript::Start::AtAnswer) {
            c.phase = CallState::Phase::Waiting;
        } else {
            c.phase = CallState::Phase::Listening;
        }
        Report(CallEvent::Answered, 0, frame);
    }
}

void SimLine::OnHook(std::int64_t frame)
{
    // A ringing call was not answered and goes on ringing; a caller who already hung up is still
    // on the line and ends here.
    if (call_ && call_->phase != CallState::Phase::Ringing)
        EndCall(EndReason::BoardHungUp, frame);
}

void SimLine::Close(std::int64_t frame) { EndCall(EndReason::Shutdown, frame); }

LineSignals SimLine::Step(std::int64_t frame)
{
    LineSignals sig;
    if (!call_)
        return sig;
    // The caller's requests.
    {
        CallState& c = *call_;
        // Looked at before it is taken: most frames have no request.
        int req = c.request.load(std::memory_order_relaxed) ? c.request.exchange(0) : 0;
        if (req == 1) {
            if (c.phase == CallState::Phase::Ringing) {
                EndCall(EndReason::Cancelled, frame);
            } else if (c.phase != CallState::Phase::Gone) {
                // The call stays on the line in this phase, giving busy tone, until the board goes
                // on hook.
                c.phase = CallState::Phase::Gone;
                c.phaseFrame = frame;
                goneUnsignalled_ = true;
                Report(CallEvent::CallerHungUp, 0, frame);
            }
        } else if (req == 2 && c.phase != CallState::Phase::Ringing && c.phase != CallState::Phase::Gone &&
                   c.phase != CallState::Phase::Silent) {
            // Also reached from Listening or Waiting, in which case the caller never starts to
            // talk. Capture goes on.
            c.phase = CallState::Phase::Silent;
            Report(CallEvent::FellSilent, 0, frame);
        }
    }
    // Ringing.
    if (call_ && call_->phase == CallState::Phase::Ringing) {
        CallState& c = *call_;
        std::int64_t t = frame - c.placedFrame;
        // With 20 ms frames bursts start at t = 0, 250, 500. If ringsBeforeGiveUp is 2, t = 500
        // would be burst 3, so the caller gives up there, 10 s after the first ring and after the
        // full pause of the second.
        if (t >= 0 && t % kRingCycleFrames == 0) {
            int burst = static_cast<int>(t / kRingCycleFrames) + 1;
            if (c.script.ringsBeforeGiveUp > 0 && burst > c.script.ringsBeforeGiveUp) {
                EndCall(EndReason::GaveUp, frame);
            } else {
                c.rings = burst;
                sig.ringBurst = true;
                Report(CallEvent::Ringing, burst, frame);
            }
        }
    }
    // Signalled once per hang-up. One requested above goes out in this same Step, one scripted in
    // CallerFrame in the next.
    if (goneUnsignalled_) {
        goneUnsignalled_ = false;
        sig.farEndGone = true;
    }
    return sig;
}

void SimLine::Audio(std::int64_t frame, std::span<const std::int16_t> out, std::span<std::int16_t> in)
{
    if (call_ && call_->phase != CallState::Phase::Ringing)
        CallerFrame(frame, out.data(), in.data());
}

// The caller's side of one frame: hears tx, says rx (port mutex held).
void SimLine::CallerFrame(std::int64_t f, const std::int16_t* tx, std::int16_t* rx)
{
    CallState& c = *call_;
    using Phase = CallState::Phase;
    const BoardConfig& cfg = settings_->config;
    std::span<std::int16_t> out(rx, kFrameSamples);

    if (c.phase != Phase::Gone) {
        // Heard may copy the samples from another thread. The phase needs no such lock, being used
        // under the port's lock.
        std::lock_guard lk(c.mu);
        if (c.heard.size() < static_cast<std::size_t>(c.script.maxHeardSeconds) * kSampleRateHz)
            c.heard.insert(c.heard.end(), tx, tx + kFrameSamples);
    }
    switch (c.phase) {
    case Phase::Listening: {
        bool sound = LevelDbfs(std::span<const std::int16_t>(tx, kFrameSamples)) >= kCallerHearsDbfs;
        if (sound) {
            c.heardSound = true;
            ++c.soundFrames;
            // A sound restarts the count, so only unbroken quiet ends the greeting.
            c.quietFrames = 0;
        } else if (c.heardSound) {
            ++c.quietFrames;
        }
        // With 20 ms frames, 2000 ms of quiet means 100 quiet frames in a row. The timeout applies
        // only while no sound has been heard at all; after that a greeting may last as long as it
        // likes.
        bool done = c.heardSound ? c.quietFrames * kFrameMs >= c.script.greetingQuietMs
                                 : (f - c.phaseFrame) * kFrameMs >= c.script.greetingTimeoutMs;
        if (done) {
            // The value is 0 when the timeout ended the wait.
            Report(CallEvent::GreetingHeard, c.soundFrames * kFrameMs, f);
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
            Report(CallEvent::Talking, 0, f);
        }
        break;
    default:
        break;
    }
    // Looks at the phase afresh, so the caller's first sound goes out in the very frame that
    // reported Talking.
    switch (c.phase) {
    case Phase::Talking:
        if (c.fileVoice) {
            // In lockstep it waits for samples of a streamed file; otherwise the media thread must
            // not be held up.
            c.fileVoice->Take(out, cfg.lockstep);
        } else if (c.loop) {
            // The samples are shared between callers and stay untouched; the position is the
            // call's own. The loop must not be empty, as a sample is read before the wrap is
            // checked.
            const auto& w = *c.loop;
            for (int i = 0; i < kFrameSamples; ++i) {
                rx[i] = w[c.wavPos++];
                if (c.wavPos >= w.size())
                    c.wavPos = 0;
            }
        } else {
            c.voice->Generate(out);
        }
        // A negative talkFrames means talking without end. KeepTalking relies on that: with a
        // count of 0 or more it would take the FellSilent branch below.
        if (c.talkFrames >= 0 && ++c.talked >= c.talkFrames) {
            if (c.script.then == CallerScript::Then::HangUp) {
                // The caller hangs up at the end of this frame, after its
                // last sound: the busy delay counts from the next frame.
                c.phase = Phase::Gone;
                c.phaseFrame = f + 1;
                goneUnsignalled_ = true;
                Report(CallEvent::CallerHungUp, 0, f);
            } else {
                c.phase = Phase::Silent;
                Report(CallEvent::FellSilent, 0, f);
            }
        }
        break;
    case Phase::Gone: {
        // Busy tone after the busy delay; then, like a real exchange, the
        // line falls silent.
        const std::int64_t goneMs = (f - c.phaseFrame) * kFrameMs;
        c.busy.Frame(settings_->busySpec, cfg, goneMs, out);
        break;
    }
    default:
        break;
    }
}

// ----------------------------------------------------------------- kind ----

namespace {

// Works out the settings and the busy tone once; the lines share them read-only and keep them
// alive through their own pointer.
class SimLineKind final : public LineKind {
public:
    SimLineKind(const BoardConfig& config, const std::string& dataDir)
    {
        auto s = std::make_shared<SimExchangeSettings>();
        s->config = config;
        s->busySpec = ExchangeBusySpec(config, dataDir);
        settings_ = std::move(s);
    }

    std::unique_ptr<Line> CreateLine(int port, LineHost&, std::string*) override
    {
        return std::make_unique<SimLine>(port, settings_);
    }

private:
    std::shared_ptr<const SimExchangeSettings> settings_;
};

} // namespace

std::unique_ptr<LineKind> MakeSimLineKind(const BoardConfig& config, const std::string& dataDir)
{
    return std::make_unique<SimLineKind>(config, dataDir);
}

} // namespace norvakctl
