/*
 * Places simulated calls on a board's ports and tracks which boards are running. A placement
 * prepares the whole CallState, audio included, on the calling thread, then hands it to the port's
 * SimLine through Board::WithLine. The exchange refers to its board weakly and gives empty answers
 * once the board is gone. Published boards and their watchers share one mutex, and watchers are
 * called after it is released, with the newest running board or null.
 */
#include "control/lines/sim/exchange.h"

#include "control/board/board.h"
#include "control/dsp/audioformat.h"
#include "control/lines/sim/callervoice.h"
#include "control/lines/sim/callstate.h"
#include "control/lines/sim/simline.h"
#include "control/media/audiofile.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace norvakctl {

namespace {

// Rounds up to whole frames: with 20 ms frames, 1 ms gives 1, 5000 ms gives 250 and 5010 ms gives
// 251. Negative times give 0.
int MsToFrames(std::int64_t ms) { return static_cast<int>(std::max<std::int64_t>(0, (ms + kFrameMs - 1) / kFrameMs)); }

// Speech-like audio is generated once per seed and level, as a loop of
// kSpeechLoopSeconds, on the thread that places the call: the media thread
// then only copies samples.  A few loops are kept.
constexpr int kSpeechLoopSeconds = 30;
// A loop is 30 x 8000 = 240000 samples of 2 bytes, about 480 kB, so a full map holds about 31 MB.
constexpr std::size_t kSpeechLoopsKept = 64;

} // namespace

std::shared_ptr<const std::vector<std::int16_t>> SpeechLoop(std::uint32_t seed, double levelDbfs)
{
    // Each loop is made outside the map's lock, once (whoever asks for it
    // while it is being made waits for that one): loops of different seeds
    // are made at the same time on different threads.
    struct Loop {
        std::once_flag made;
        std::shared_ptr<const std::vector<std::int16_t>> samples;
    };
    static std::mutex mu;
    static std::map<std::pair<std::uint32_t, double>, std::shared_ptr<Loop>> loops;
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lk(mu);
        auto key = std::make_pair(seed, levelDbfs);
        auto it = loops.find(key);
        if (it == loops.end()) {
            // Evicts the smallest key, so the lowest seed and not the oldest loop. Calls that hold
            // its samples keep them; a later request for that key generates it again.
            if (loops.size() >= kSpeechLoopsKept)
                loops.erase(loops.begin());
            it = loops.emplace(key, std::make_shared<Loop>()).first;
        }
        // This reference keeps the Loop alive through call_once even if another thread evicts it
        // from the map meanwhile.
        loop = it->second;
    }
    // Returning from call_once makes the write to samples visible to this thread, so the read
    // below needs no lock. If generating throws, the next caller tries again.
    std::call_once(loop->made, [&] {
        SpeechLikeGenerator g(levelDbfs, seed);
        loop->samples = std::make_shared<const std::vector<std::int16_t>>(
            g.Take(static_cast<std::size_t>(kSpeechLoopSeconds) * kSampleRateHz));
    });
    return loop->samples;
}

namespace {

// The exchange's view of one board: calls go to the ports' simulated lines.
class SimExchange final : public Boards {
public:
    // The counts and settings are copied so that they can still be answered after the board is
    // gone. Lockstep is reported as time scale 0, whatever timeScale is configured.
    explicit SimExchange(const std::shared_ptr<Board>& board)
        : board_(board), cards_(board->CardCount()), ports_(board->PortCount()),
          timeScale_(board->Config().lockstep ? 0.0 : board->Config().timeScale),
          lineSocket_(board->Config().lineSocket)
    {
    }

    int CardCount() const override { return cards_; }
    int PortCount() const override { return ports_; }
    bool Running() const override
    {
        auto b = board_.lock();
        return b && b->Running();
    }
    PlaceStatus PlaceCall(int port, const CallerScript& script, std::shared_ptr<Call>* call, std::string* error,
                          std::function<void(const CallProgress&)> onProgress) override;
    PortSnapshot Snapshot(int port) const override
    {
        PortSnapshot s;
        s.port = port;
        auto b = board_.lock();
        if (!b)
            return s;
        const PortStatus st = b->Status(port);
        s.offHook = st.offHook;
        s.ringing = st.line.ringing;
        s.callPresent = st.line.callPresent;
        s.playing = st.playing;
        s.recording = st.recording;
        s.messagesStarted = st.messages.started;
        s.messagesKept = st.messages.kept;
        s.messagesLost = st.messages.lost;
        s.greetingsFailed = st.messages.greetingsFailed;
        s.messagesEnding = st.messages.ending;
        s.lastLoss = st.messages.lastLoss;
        s.lastGreetingFailure = st.messages.lastGreetingFailure;
        s.inCall = st.inCall;
        s.inCallSinceMs = st.inCallSinceMs;
        s.kind = st.kind;
        s.usable = st.usable;
        s.unusableReason = st.unusableReason;
        return s;
    }
    std::vector<std::int16_t> InputBuffer(int port) const override
    {
        auto b = board_.lock();
        return b ? b->InputBuffer(port) : std::vector<std::int16_t>{};
    }
    std::int64_t MediaMs() const override
    {
        auto b = board_.lock();
        return b ? b->MediaMs() : 0;
    }
    double TimeScale() const override { return timeScale_; }
    std::string LineSocketPath() const override { return lineSocket_; }

private:
    std::weak_ptr<Board> board_;
    const int cards_;
    const int ports_;
    const double timeScale_;
    const std::string lineSocket_;
};

// Opening a file or making a speech loop comes before WithLine, so no decoding happens inside it.
// *call is written only on success; a failed placement just drops the CallState.
PlaceStatus SimExchange::PlaceCall(int port, const CallerScript& script, std::shared_ptr<Call>* call,
                                   std::string* error, std::function<void(const CallProgress&)> onProgress)
{
    auto fail = [&](PlaceStatus s, const std::string& what) {
        if (error)
            *error = what;
        return s;
    };
    auto board = board_.lock();
    if (!board || !board->Running())
        return fail(PlaceStatus::Stopped, "the library is not running");
    if (port < 1 || port > ports_)
        return fail(PlaceStatus::NoSuchPort,
                    "port " + std::to_string(port) + " does not exist (1.." + std::to_string(PortCount()) + ")");
    auto c = std::make_shared<CallState>();
    c->port = port;
    c->script = script;
    c->onProgress = std::move(onProgress);
    std::int64_t talkMs = script.talkMs;
    switch (script.voice) {
    case CallerScript::Voice::WavFile: {
        // The same verdict as CheckCallerVoice; long files are streamed.
        std::string err;
        c->fileVoice = CallerVoice::Open(script.wavPath, CallerVoice::Purpose::Play, &err);
        if (!c->fileVoice)
            return fail(PlaceStatus::BadAudio, err);
        // A negative talk time means one pass of the file here; the other voices take the 5000 ms
        // default below, which is 250 frames.
        if (talkMs < 0)
            talkMs = c->fileVoice->LengthMs();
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
    // KeepTalking overrides any talk time, since a negative frame count means forever.
    c->talkFrames = script.then == CallerScript::Then::KeepTalking ? -1 : MsToFrames(talkMs);
    // Stays NoSuchPort when the port's line is not a SimLine, which is how a port of another kind
    // is refused.
    PlaceStatus st = PlaceStatus::NoSuchPort;
    board->WithLine(port, [&](Line& line, const PortView& view) {
        if (auto* sim = dynamic_cast<SimLine*>(&line))
            st = sim->Place(c, view);
    });
    if (st == PlaceStatus::NoSuchPort)
        return fail(st, "port " + std::to_string(port) + " is not a simulated line");
    if (st == PlaceStatus::LineBusy)
        return fail(st, "port " + std::to_string(port) + " is busy");
    if (call)
        *call = std::make_shared<Call>(c);
    return PlaceStatus::Ok;
}

// ------------------------------------------------------ running boards ----

struct Published {
    std::weak_ptr<Board> board;
    std::shared_ptr<Boards> exchange;
};

std::mutex gBoardsMu;
std::vector<Published> gRunning;
std::map<int, std::function<void(std::shared_ptr<Boards>)>> gWatchers;
int gNextWatch = 1;

// The caller holds gBoardsMu. If boards A and B were published in that order and B stops, A is
// current again.
std::shared_ptr<Boards> CurrentLocked()
{
    for (auto it = gRunning.rbegin(); it != gRunning.rend(); ++it)
        if (auto b = it->board.lock())
            if (b->Running())
                return it->exchange;
    return nullptr;
}

// Works on a copy of the watchers because gBoardsMu is not recursive: a watcher that calls
// RunningBoards or UnwatchBoards would deadlock if it ran under the lock.
void Notify()
{
    std::vector<std::function<void(std::shared_ptr<Boards>)>> w;
    std::shared_ptr<Boards> cur;
    {
        std::lock_guard lk(gBoardsMu);
        cur = CurrentLocked();
        for (auto& [id, f] : gWatchers)
            w.push_back(f);
    }
    for (auto& f : w)
        f(cur);
}

// The pointer is only compared, never dereferenced. The entry goes before Notify, so watchers are
// not given the stopping board even if it still reports itself running.
void UnpublishBoards(const Board* b)
{
    {
        std::lock_guard lk(gBoardsMu);
        std::erase_if(gRunning, [&](const Published& p) {
            auto s = p.board.lock();
            return !s || s.get() == b;
        });
    }
    Notify();
}

} // namespace

std::shared_ptr<Boards> ExchangeOf(const std::shared_ptr<Board>& board)
{
    return std::make_shared<SimExchange>(board);
}

void PublishBoards(const std::shared_ptr<Board>& board)
{
    {
        std::lock_guard lk(gBoardsMu);
        gRunning.push_back({board, ExchangeOf(board)});
    }
    // Captured raw because a shared_ptr held in the board's own callback would make the board keep
    // itself alive.
    const Board* raw = board.get();
    board->OnShutdown([raw] { UnpublishBoards(raw); });
    Notify();
}

std::shared_ptr<Boards> RunningBoards()
{
    std::lock_guard lk(gBoardsMu);
    return CurrentLocked();
}

// Registering and reading the current board under one lock leaves no gap in which a publication
// could be missed. The watcher is also called once before this returns, on the caller's thread.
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
    watch(cur);
    return id;
}

void UnwatchBoards(int id)
{
    std::lock_guard lk(gBoardsMu);
    gWatchers.erase(id);
}

} // namespace norvakctl
