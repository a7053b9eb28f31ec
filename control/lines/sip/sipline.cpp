#include "control/lines/sip/sipline.h"

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/tonegen.h"
#include "control/lines/busytone.h"
#include "control/lines/sip/agent.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <vector>

namespace norvakctl {

namespace {

using namespace norvakctl::sip;

constexpr int kRingCycleFrames = 5000 / kFrameMs; // a ring burst every 5 s, as on an analogue line

// One process runs one SIP agent at a time (libre keeps one main loop).
std::atomic<bool> gAgentRunning{false};

// "12.listen" -> port 12, key "listen"; "listen" -> port 0.
bool SplitPortKey(const std::string& key, int* port, std::string* sub)
{
    *port = 0;
    *sub = key;
    const auto dot = key.find('.');
    if (dot == std::string::npos)
        return true;
    int n = 0;
    auto [p, ec] = std::from_chars(key.data(), key.data() + dot, n);
    if (ec != std::errc() || p != key.data() + dot || n < 1 || n > 32767)
        return false;
    *port = n;
    *sub = key.substr(dot + 1);
    return true;
}

// Held by the kind and by each of its lines. config and busySpec are filled in before a line
// exists and only read afterwards, so mu guards just the agent pointer. Agent() returns a copy,
// which keeps the agent alive for a command even if Stop clears the pointer meanwhile.
struct Shared {
    BoardConfig config;
    ToneSpec busySpec;
    std::shared_ptr<SipAgent> agent; // set by Start, cleared by Stop
    std::mutex mu;
    std::shared_ptr<SipAgent> Agent()
    {
        std::lock_guard lk(mu);
        return agent;
    }
};

class SipLine final : public Line {
public:
    SipLine(int port, std::shared_ptr<SipLink> link, std::shared_ptr<Shared> shared)
        : port_(port), link_(std::move(link)), shared_(std::move(shared))
    {
    }

    // An idle line can be left unstepped until its link holds an event; the link's onEvent wakes
    // the host for that.
    bool NeedsFrames() const override { return phase_ != Phase::Idle || link_->HasEvents(); }

    LineSignals Step(std::int64_t frame) override
    {
        LineSignals sig;
        events_.clear();
        if (link_->TakeEvents(&events_)) {
            for (const auto& e : events_) {
                switch (e.kind) {
                case SipLineEvent::Kind::Ringing:
                    if (phase_ == Phase::Idle) {
                        call_ = e.call;
                        caller_ = e.caller;
                        phase_ = Phase::Ringing;
                        ringStart_ = frame;
                    } else if (phase_ == Phase::Gone && queued_ == 0) {
                        // The previous caller has gone and the port has not
                        // hung up yet: this call rings once it has.
                        queued_ = e.call;
                        queuedCaller_ = e.caller;
                    } else if (auto a = shared_->Agent()) {
                        a->HangUp(port_, e.call); // the port took another call meanwhile
                    }
                    break;
                case SipLineEvent::Kind::Connected:
                    // The caller's ACK: the answered call is established.
                    if (e.call == call_ && phase_ == Phase::Answered && !established_) {
                        established_ = true;
                        sig.established = true;
                    }
                    break;
                case SipLineEvent::Kind::GaveUp:
                case SipLineEvent::Kind::FarEndGone:
                    // A CANCEL that crossed our answer ends the answered
                    // call as a hang-up does.
                    if (e.call == call_ && phase_ == Phase::Answered) {
                        phase_ = Phase::Gone;
                        goneFrame_ = frame;
                        sig.farEndGone = true;
                    } else if (e.call == call_ && phase_ == Phase::Ringing) {
                        phase_ = Phase::Idle;
                        call_ = 0;
                    } else if (e.call == queued_) {
                        queued_ = 0;
                    }
                    break;
                default:
                    break;
                }
            }
        }
        std::shared_ptr<MediaStream> m;
        if (link_->TakeMedia(&m) && phase_ == Phase::Answered)
            media_.Attach(std::move(m));
        if (phase_ == Phase::Ringing && (frame - ringStart_) % kRingCycleFrames == 0)
            sig.ringBurst = true;
        return sig;
    }

    void Audio(std::int64_t frame, std::span<const std::int16_t> out, std::span<std::int16_t> in) override
    {
        if (phase_ == Phase::Answered) {
            media_.Send(out.data());
            media_.Receive(in.data(), frame);
        } else if (phase_ == Phase::Gone) {
            // What the caller said last is played out; then the exchange's
            // busy tone for busy_tone_ms, as after a hang-up on an analogue
            // line, then silence.
            if (media_.MoreToPlay())
                media_.Receive(in.data(), frame);
            const std::int64_t goneMs = (frame - goneFrame_) * kFrameMs;
            busy_.Frame(shared_->busySpec, shared_->config, goneMs, in);
        }
    }

    void OffHook(std::int64_t) override
    {
        if (phase_ != Phase::Ringing)
            return;
        // Set before the agent acts, so the following Steps accept the media and the ACK event.
        // Until that event State reports the call as establishing.
        phase_ = Phase::Answered;
        established_ = false;
        if (auto a = shared_->Agent())
            a->Answer(port_, call_);
    }

    void OnHook(std::int64_t frame) override
    {
        // A ringing call is not touched by the port's hang-up (as on an
        // analogue line, the on-hook port lets it ring).
        if (phase_ == Phase::Answered || phase_ == Phase::Gone) {
            End();
            if (queued_ != 0) { // the call that waited rings the port now
                call_ = queued_;
                caller_ = queuedCaller_;
                queued_ = 0;
                phase_ = Phase::Ringing;
                ringStart_ = frame + 1;
            }
        }
    }

    void Close(std::int64_t) override
    {
        End();
        if (queued_ != 0)
            if (auto a = shared_->Agent())
                a->HangUp(port_, queued_);
        queued_ = 0;
    }

    LineState State() const override
    {
        LineState s;
        s.callPresent = phase_ != Phase::Idle;
        s.ringing = phase_ == Phase::Ringing;
        s.farEndGone = phase_ == Phase::Gone;
        s.establishing = phase_ == Phase::Answered && !established_;
        return s;
    }

    bool Usable(std::string* reason) const override { return link_->Usable(reason); }

    // Set in Step from the Ringing event, under the port's lock as State.
    std::string Caller() const override { return phase_ == Phase::Idle ? std::string() : caller_; }

private:
    enum class Phase { Idle, Ringing, Answered, Gone };

    void End()
    {
        if (phase_ != Phase::Idle)
            if (auto a = shared_->Agent())
                a->HangUp(port_, call_);
        phase_ = Phase::Idle;
        call_ = 0;
        caller_.clear();
        established_ = false;
        media_.Detach();
        busy_.Reset();
    }

    const int port_;
    const std::shared_ptr<SipLink> link_;
    const std::shared_ptr<Shared> shared_;
    // Under the port's lock.
    Phase phase_ = Phase::Idle;
    std::uint64_t call_ = 0;
    std::uint64_t queued_ = 0;  // a call that came after the far end had gone, rung once the port hangs up
    std::string queuedCaller_;  // who calls on queued_
    std::string caller_; // who calls on call_ (the agent's InviteCaller)
    bool established_ = false; // the answer was acknowledged (ACK)
    std::int64_t ringStart_ = 0;
    std::int64_t goneFrame_ = 0;
    MediaEnd media_{true}; // reads its call's RTP socket on the media thread
    BusyToneAfterHangup busy_;
    std::vector<SipLineEvent> events_;
};

// CreateLine fills setups_ and Start hands them to the agent, so the lines have to be created
// before Start.
class SipLineKind final : public LineKind {
public:
    SipLineKind(const BoardConfig& config, const std::string& dataDir) : shared_(std::make_shared<Shared>())
    {
        shared_->config = config;
        shared_->busySpec = ExchangeBusySpec(config, dataDir);
    }

    ~SipLineKind() override { Stop(); }

    std::unique_ptr<Line> CreateLine(int port, LineHost& host, std::string* error) override
    {
        SipLineSettings s;
        std::string err;
        // Keys without a port go first and the port's own keys second, so the latter win whatever
        // their order in the file: with "transport" udp and "12.transport" tcp, port 12 gets tcp
        // and the others udp.
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& [key, value] : shared_->config.sip) {
                int p = 0;
                std::string sub;
                if (!SplitPortKey(key, &p, &sub))
                    continue;
                if ((pass == 0 && p == 0) || (pass == 1 && p == port))
                    if (!SetSipLineKey(sub, value, &s, &err)) {
                        if (error)
                            *error = "sip." + key + ": " + err;
                        return nullptr;
                    }
            }
        }
        // Single keys were checked as they were set; this judges the combination.
        if (!CheckSipLine(s, &err)) {
            if (error)
                *error = "SIP line of port " + std::to_string(port) + ": " + err;
            return nullptr;
        }
        auto link = std::make_shared<SipLink>(port);
        LineHost* h = &host;
        // The callback keeps a plain pointer, so the host must outlive the events of this link.
        link->onEvent = [h] { h->Wake(); };
        setups_.push_back({link, s});
        return std::make_unique<SipLine>(port, link, shared_);
    }

    bool Start(std::string* error) override
    {
        // exchange claims the flag in one step, so of two kinds starting together one is refused.
        // A failed start gives it back.
        if (gAgentRunning.exchange(true)) {
            if (error)
                *error = "SIP lines already run in this process (one library with SIP lines at a time)";
            return false;
        }
        auto agent = std::make_shared<SipAgent>(setups_);
        if (!agent->Start(error)) {
            gAgentRunning = false;
            return false;
        }
        std::lock_guard lk(shared_->mu);
        shared_->agent = std::move(agent);
        return true;
    }

    void Stop() override
    {
        std::shared_ptr<SipAgent> a;
        {
            std::lock_guard lk(shared_->mu);
            a = std::move(shared_->agent);
        }
        // The agent is stopped outside the lock, so lines asking for it do not wait. The flag is
        // cleared only by a kind that had an agent: one whose Start was refused leaves the running
        // kind's claim alone, and a second Stop does nothing.
        if (a) {
            a->Stop();
            gAgentRunning = false;
        }
    }

private:
    std::shared_ptr<Shared> shared_;
    std::vector<SipAgent::LineSetup> setups_;
};

} // namespace

std::unique_ptr<LineKind> MakeSipLineKind(const BoardConfig& config, const std::string& dataDir)
{
    return std::make_unique<SipLineKind>(config, dataDir);
}

bool CheckSipConfigKey(const std::string& key, const std::string& value, std::string* error)
{
    int port = 0;
    std::string sub;
    if (!SplitPortKey(key, &port, &sub)) {
        if (error)
            *error = "sip.PORT.KEY: PORT must be a port number 1..32767";
        return false;
    }
    // The value is tried on throwaway settings; whether the keys fit together is left to
    // CheckSipLine.
    SipLineSettings scratch;
    return SetSipLineKey(sub, value, &scratch, error);
}

} // namespace norvakctl
