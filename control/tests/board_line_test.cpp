// board_line_test - the board with a line of a kind of its own, driven from
// another thread as a real line's stack would drive it: the board reports
// the line's rings, records the far end's audio unchanged, plays into the
// line, releases a port whose far end has gone (disconnect supervision),
// counts the settle time of Pickup from the moment the line establishes the
// answered call, and tells why a line cannot carry calls.  Nothing of the simulated exchange is
// used.
#include "control/board/board.h"
#include "control/dsp/audioformat.h"
#include "control/media/audiofile.h"
#include "control/media/wavwriter.h"
#include "control/status.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using norvak::Ev;
using norvakctl::Board;
using norvakctl::BoardEvent;
using norvakctl::kFrameMs;
using norvakctl::kFrameSamples;

// The far end's audio: sample n of the call is Sample(n), so that a
// recording of it shows whether any sample was lost, doubled or changed.
std::int16_t Sample(std::int64_t n, int step = 37) { return static_cast<std::int16_t>((n * step) % 20000 - 10000); }

// A line whose state is written by a thread of its own (the test's) with
// atomics and a short lock, as the contract in line.h asks.
class ThreadedLine final : public norvakctl::Line {
public:
    explicit ThreadedLine(norvakctl::LineHost& host) : host_(host) {}

    // --- the line's own thread
    void CallArrives()
    {
        present_ = true;
        ringing_ = true;
        host_.Wake();
    }
    void FarEndHangsUp()
    {
        goneRequest_ = true;
        host_.Wake();
    }
    // The far end confirms the answer (as a SIP caller's ACK does); only
    // for a line that establishes late.
    void Establish()
    {
        establishRequest_ = true;
        host_.Wake();
    }
    void SetUnusable(const std::string& why)
    {
        std::lock_guard lk(mu_);
        problem_ = why;
    }
    std::vector<std::int16_t> Sent() const
    {
        std::lock_guard lk(mu_);
        return sent_;
    }
    // Media frames of the far end's going and of the port's on-hook.
    std::atomic<std::int64_t> goneFrame{-1}, onHookFrame{-1};
    std::atomic<int> offHooks{0}, onHooks{0}, closes{0};
    // True: an answered call is established only when the line's thread
    // calls Establish; false: at once, as on a simulated line.
    std::atomic<bool> establishLate{false};
    std::atomic<std::int64_t> establishedFrame{-1};
    std::atomic<std::int64_t> lastStep{-1}; // the frame of the last Step
    // The far end's samples are Sample(n, step) (set before the call), so
    // that two lines' audio tell apart.
    int step = 37;

    // --- Line
    bool NeedsFrames() const override { return present_.load(); }
    norvakctl::LineSignals Step(std::int64_t frame) override
    {
        norvakctl::LineSignals s;
        lastStep = frame;
        if (establishing_ && establishRequest_.exchange(false)) {
            establishing_ = false;
            establishedFrame = frame;
            s.established = true;
        }
        if (ringing_ && !answered_) {
            if (ringFrom_ < 0)
                ringFrom_ = frame;
            s.ringBurst = (frame - ringFrom_) % (5000 / kFrameMs) == 0;
        }
        if (goneRequest_.exchange(false) && answered_) {
            gone_ = true;
            establishing_ = false;
            goneFrame = frame;
            s.farEndGone = true;
        }
        return s;
    }
    void Audio(std::int64_t, std::span<const std::int16_t> out, std::span<std::int16_t> in) override
    {
        {
            std::lock_guard lk(mu_);
            sent_.insert(sent_.end(), out.begin(), out.end());
        }
        if (gone_)
            return; // a silent line
        for (auto& v : in)
            v = Sample(said_++, step);
    }
    void OffHook(std::int64_t) override
    {
        ++offHooks;
        if (ringing_) {
            ringing_ = false;
            answered_ = true;
            establishing_ = establishLate.load();
        }
    }
    void OnHook(std::int64_t frame) override
    {
        onHookFrame = frame;
        ++onHooks;
        if (answered_) {
            answered_ = false;
            gone_ = false;
            establishing_ = false;
            present_ = false;
            ringFrom_ = -1;
        }
    }
    void Close(std::int64_t) override { ++closes; }
    norvakctl::LineState State() const override
    {
        return {present_.load(), ringing_.load() && !answered_, gone_, establishing_};
    }
    bool Usable(std::string* reason) const override
    {
        std::lock_guard lk(mu_);
        if (reason)
            *reason = problem_;
        return problem_.empty();
    }

private:
    norvakctl::LineHost& host_;
    std::atomic<bool> present_{false}, ringing_{false}, goneRequest_{false}, establishRequest_{false};
    // The media thread's and the operations' state, under the port's lock.
    bool answered_ = false, gone_ = false, establishing_ = false;
    std::int64_t ringFrom_ = -1;
    std::int64_t said_ = 0;
    mutable std::mutex mu_;
    std::vector<std::int16_t> sent_;
    std::string problem_;
};

class ThreadedKind final : public norvakctl::LineKind {
public:
    explicit ThreadedKind(std::vector<ThreadedLine*>* made) : made_(made) {}
    std::unique_ptr<norvakctl::Line> CreateLine(int, norvakctl::LineHost& host, std::string*) override
    {
        auto l = std::make_unique<ThreadedLine>(host);
        made_->push_back(l.get());
        return l;
    }
    bool Start(std::string*) override
    {
        ++started;
        return true;
    }
    void Stop() override { ++stopped; }
    static inline int started = 0, stopped = 0;

private:
    std::vector<ThreadedLine*>* made_;
};

class Outlet final : public norvakctl::EventOutlet {
public:
    void Post(std::vector<BoardEvent>&& batch) override
    {
        std::lock_guard lk(mu_);
        for (auto& e : batch) {
            events_.push_back(e);
            // Posted by the media thread right after the frame that made
            // the events: the stamping line's last Step is that frame.
            if (ThreadedLine* l = stampFrom.load())
                stamps_.push_back({e.ev, e.port, l->lastStep.load()});
        }
        cv_.notify_all();
    }
    // From now on, the media frame of every event, from this line's clock
    // (null: no more stamps); forgets the stamps so far.
    void StampFrom(ThreadedLine* line)
    {
        std::lock_guard lk(mu_);
        stamps_.clear();
        stampFrom = line;
    }
    // The frame of the first `ev` of `port` stamped, -1 when none.
    std::int64_t FrameOf(Ev ev, int port)
    {
        std::lock_guard lk(mu_);
        for (const auto& st : stamps_)
            if (st.ev == ev && st.port == port)
                return st.frame;
        return -1;
    }
    // The lockstep clock asks before every frame: the test may hold it, or
    // let it run a number of frames, so that what it checks does not depend
    // on how fast the clock runs.
    void WaitDelivered(const std::atomic<bool>& stop) override
    {
        std::unique_lock lk(gateMu_);
        gateCv_.wait(lk, [&] { return stop.load() || budget_ != 0; });
        if (budget_ > 0)
            --budget_;
        gateCv_.notify_all();
    }
    void Wake() override
    {
        std::lock_guard lk(gateMu_);
        gateCv_.notify_all();
    }
    void Hold() { SetBudget(0); }
    void Run() { SetBudget(-1); }
    // Lets the clock start `n` more frames and waits until it has.
    void Frames(int n)
    {
        SetBudget(n);
        std::unique_lock lk(gateMu_);
        gateCv_.wait(lk, [&] { return budget_ == 0; });
    }
    bool Wait(Ev ev, int port, std::int32_t* arg = nullptr, int ms = 10000)
    {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            for (auto it = events_.begin(); it != events_.end(); ++it)
                if (it->ev == ev && it->port == port) {
                    if (arg)
                        *arg = it->arg;
                    events_.erase(events_.begin(), it + 1);
                    return true;
                }
            return false;
        });
    }
    std::vector<BoardEvent> All()
    {
        std::lock_guard lk(mu_);
        return {events_.begin(), events_.end()};
    }

private:
    void SetBudget(int n)
    {
        std::lock_guard lk(gateMu_);
        budget_ = n;
        gateCv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<BoardEvent> events_;
    struct Stamp {
        Ev ev;
        int port;
        std::int64_t frame;
    };
    std::vector<Stamp> stamps_;
    std::atomic<ThreadedLine*> stampFrom{nullptr};
    std::mutex gateMu_;
    std::condition_variable gateCv_;
    int budget_ = -1; // frames the clock may start; -1: as many as it likes
};

class BoardLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("board-line-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        kinds_ = norvakctl::LineKinds(); // the simulated exchange for board 1
        kinds_["threaded"] = [this](const norvakctl::BoardConfig&, const std::string&) {
            return std::make_unique<ThreadedKind>(&lines_);
        };
        config_.boards = 2;
        config_.portsPerBoard = 2;
        config_.lockstep = true;
        config_.boardLines[2] = "threaded"; // ports 3 and 4
        config_.disconnectReleaseMs = 1000;
        ThreadedKind::started = ThreadedKind::stopped = 0;
        StartBoard();
    }
    void StartBoard()
    {
        if (board_)
            board_->Shutdown();
        lines_.clear();
        board_ = std::make_shared<Board>(config_, dir_.string(), outlet_, &kinds_);
        std::string err;
        ASSERT_TRUE(board_->Start(&err)) << err;
        ASSERT_EQ(lines_.size(), 2u) << "one line of the kind for each port of board 2";
    }
    // Waits (real time) until the board's media clock reaches `ms`.
    void WaitMedia(std::int64_t ms)
    {
        while (board_->MediaMs() < ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override
    {
        board_->Shutdown();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::map<std::string, norvakctl::LineKindFactory> kinds_;
    std::vector<ThreadedLine*> lines_;
    norvakctl::BoardConfig config_;
    std::shared_ptr<Outlet> outlet_ = std::make_shared<Outlet>();
    std::shared_ptr<Board> board_;
};

TEST_F(BoardLine, ACallOnALineOfAnotherKind)
{
    ThreadedLine& line = *lines_[1]; // port 4
    ASSERT_EQ(ThreadedKind::started, 1);
    EXPECT_FALSE(board_->Status(4).line.callPresent);

    line.CallArrives();
    ASSERT_TRUE(outlet_->Wait(Ev::OnRingDetected, 4));
    EXPECT_TRUE(board_->Status(4).line.ringing);
    EXPECT_EQ(board_->Pickup(4, 200), norvakctl::kOk);
    EXPECT_EQ(line.offHooks, 1);
    ASSERT_TRUE(outlet_->Wait(Ev::OnAfterPickup, 4));

    // The board plays into the line and records what the far end says.
    std::vector<std::int16_t> greeting(10 * 8000);
    for (std::size_t i = 0; i < greeting.size(); ++i)
        greeting[i] = static_cast<std::int16_t>(i % 1000 - 500);
    const std::string greetingPath = (dir_ / "greeting.wav").string();
    ASSERT_TRUE(norvakctl::WriteWavFile(greetingPath, greeting, nullptr));
    const std::string message = (dir_ / "message.wav").string();
    outlet_->Hold();
    ASSERT_EQ(board_->PlayFile(4, greetingPath, "", 0), norvakctl::kOk);
    ASSERT_EQ(board_->RecordFile(4, message, (dir_ / "archive").string()), norvakctl::kOk);
    outlet_->Frames(1000 / kFrameMs + 2);
    std::int32_t seconds = 0;
    ASSERT_TRUE(outlet_->Wait(Ev::OnRecording, 4, &seconds));
    EXPECT_EQ(seconds, 1);

    // The far end hangs up while the greeting plays and the recording runs;
    // the program does nothing: disconnect supervision releases the port
    // after 1 s, playback and recording with the hang-up status.
    line.FarEndHangsUp();
    outlet_->Run();
    std::int32_t status = -1;
    ASSERT_TRUE(outlet_->Wait(Ev::OnPlayStop, 4, &status));
    EXPECT_EQ(status, 2);
    ASSERT_TRUE(outlet_->Wait(Ev::OnRecordStop, 4, &status));
    EXPECT_EQ(status, 2);
    ASSERT_GE(line.goneFrame, 0);
    EXPECT_EQ((line.onHookFrame - line.goneFrame) * kFrameMs, 1000) << "released 1 s after the far end went";
    EXPECT_EQ(line.onHooks, 1);
    EXPECT_FALSE(board_->Status(4).offHook);
    EXPECT_FALSE(board_->Status(4).playing);
    EXPECT_FALSE(board_->Status(4).recording);
    EXPECT_FALSE(board_->Status(4).line.callPresent);

    // What the line carried both ways.
    const auto sent = line.Sent();
    EXPECT_NE(std::search(sent.begin(), sent.end(), greeting.begin(), greeting.begin() + 8000), sent.end())
        << "the greeting did not reach the line";
    std::vector<std::int16_t> rec;
    ASSERT_TRUE(norvakctl::ReadAudioFile(message, &rec, nullptr));
    ASSERT_GT(rec.size(), 8000u);
    std::size_t spoken = 0; // samples of the far end's sequence, then silence after it went
    while (spoken + 1 < rec.size() && (rec[spoken + 1] - rec[spoken] == 37 || rec[spoken + 1] - rec[spoken] == 37 - 20000))
        ++spoken;
    // At least the second before OnRecording 1, sample for sample.
    EXPECT_GE(spoken + 1, 8000u) << "the far end's audio is not recorded unchanged";
    EXPECT_TRUE(std::all_of(rec.begin() + static_cast<std::ptrdiff_t>(spoken) + 1, rec.end(),
                            [](std::int16_t v) { return v == 0; }))
        << "after the far end went the line is silent";

    // The next call on the same line is answered.
    line.CallArrives();
    ASSERT_TRUE(outlet_->Wait(Ev::OnRingDetected, 4));
    EXPECT_EQ(board_->Pickup(4, 0), norvakctl::kOk);
    EXPECT_EQ(line.offHooks, 2);
    EXPECT_EQ(board_->Hangup(4), norvakctl::kOk);
    EXPECT_EQ(line.onHooks, 2);

    // The simulated ports of board 1 are untouched.
    for (const auto& e : outlet_->All())
        EXPECT_GE(e.port, 3) << static_cast<int>(e.ev);
    board_->Shutdown();
    EXPECT_EQ(line.closes, 1);
    EXPECT_EQ(ThreadedKind::stopped, 1);
}

TEST_F(BoardLine, SupervisionWaitsForTheProgramAndCanBeOff)
{
    struct Case {
        int releaseMs;
        bool programHangsUp; // at once when the far end has gone
    } cases[] = {{1000, true}, {0, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE("disconnect_release_ms = " + std::to_string(k.releaseMs));
        config_.disconnectReleaseMs = k.releaseMs;
        StartBoard();
        ThreadedLine& line = *lines_[0]; // port 3
        line.CallArrives();
        ASSERT_TRUE(outlet_->Wait(Ev::OnRingDetected, 3));
        ASSERT_EQ(board_->Pickup(3, 0), norvakctl::kOk);
        // The clock held, so that the program's hang-up comes in time.
        outlet_->Hold();
        line.FarEndHangsUp();
        outlet_->Frames(3);
        while (line.goneFrame < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (k.programHangsUp) {
            ASSERT_EQ(board_->Hangup(3), norvakctl::kOk);
            EXPECT_EQ(line.onHooks, 1);
            // Off hook again: no far end has gone since this pickup.
            ASSERT_EQ(board_->Pickup(3, 0), norvakctl::kOk);
        }
        outlet_->Run();
        WaitMedia(board_->MediaMs() + 120000);
        EXPECT_TRUE(board_->Status(3).offHook) << "released by the board";
        EXPECT_EQ(line.onHooks, k.programHangsUp ? 1 : 0);
    }
}

TEST_F(BoardLine, TheSettleTimeRunsFromTheEstablishmentOfTheAnsweredCall)
{
    // The line's thread establishes the answered call `establishAfterFrames`
    // frames after Pickup (-1: never; the far end goes instead).
    struct Case {
        int settleMs;
        int establishAfterFrames;
    } cases[] = {{200, 25}, {1000, 3}, {0, 40}, {200, -1}};
    for (const auto& k : cases) {
        SCOPED_TRACE("settle " + std::to_string(k.settleMs) + " ms, established after " +
                     std::to_string(k.establishAfterFrames) + " frames");
        StartBoard();
        ThreadedLine& line = *lines_[1]; // port 4
        outlet_->StampFrom(&line);
        line.establishLate = true;
        line.CallArrives();
        ASSERT_TRUE(outlet_->Wait(Ev::OnRingDetected, 4));
        outlet_->Hold();
        ASSERT_EQ(board_->Pickup(4, k.settleMs), norvakctl::kOk);
        EXPECT_TRUE(board_->Status(4).line.establishing);
        // Far longer than the settle time since Pickup: nothing while the
        // call is not established.
        const int waitFrames = std::max(k.establishAfterFrames, k.settleMs / kFrameMs + 20);
        outlet_->Frames(waitFrames + 1); // the last frame has started: the others are posted
        EXPECT_EQ(outlet_->FrameOf(Ev::OnAfterPickup, 4), -1) << "OnAfterPickup before the call was established";
        if (k.establishAfterFrames >= 0) {
            line.Establish();
            outlet_->Run();
            ASSERT_TRUE(outlet_->Wait(Ev::OnAfterPickup, 4));
            ASSERT_GE(line.establishedFrame, 0);
            EXPECT_EQ((outlet_->FrameOf(Ev::OnAfterPickup, 4) - line.establishedFrame) * kFrameMs, k.settleMs)
                << "OnAfterPickup the settle time after the establishment";
            EXPECT_FALSE(board_->Status(4).line.establishing);
            EXPECT_EQ(board_->Hangup(4), norvakctl::kOk);
        } else {
            // The far end goes without ever establishing the call: the
            // board's supervision releases the port, with no OnAfterPickup.
            line.FarEndHangsUp();
            outlet_->Run();
            // (released 1 s after the far end went, long after the settle
            // time would have ended)
            while (line.onHooks == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(line.establishedFrame, -1);
            EXPECT_EQ(outlet_->FrameOf(Ev::OnAfterPickup, 4), -1) << "OnAfterPickup for a call never established";
            EXPECT_FALSE(board_->Status(4).offHook);
        }
        outlet_->StampFrom(nullptr);
    }
}

TEST_F(BoardLine, ALineThatEstablishesAtOnceKeepsTheSettleTimeFromPickup)
{
    ThreadedLine& line = *lines_[1]; // port 4
    outlet_->StampFrom(&line);
    line.CallArrives();
    ASSERT_TRUE(outlet_->Wait(Ev::OnRingDetected, 4));
    outlet_->Hold();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a frame under way ends
    const std::int64_t before = line.lastStep;
    ASSERT_EQ(board_->Pickup(4, 200), norvakctl::kOk);
    EXPECT_FALSE(board_->Status(4).line.establishing);
    outlet_->Run();
    ASSERT_TRUE(outlet_->Wait(Ev::OnAfterPickup, 4));
    EXPECT_EQ(outlet_->FrameOf(Ev::OnAfterPickup, 4) - before, 1 + 200 / kFrameMs)
        << "from the frame after Pickup, as always";
    EXPECT_EQ(line.establishedFrame, -1);
    outlet_->StampFrom(nullptr);
}

TEST_F(BoardLine, AnUnusableLineSaysWhy)
{
    std::string why;
    EXPECT_TRUE(board_->LineUsable(3, &why));
    lines_[0]->SetUnusable("registration failed: 403 Forbidden");
    EXPECT_FALSE(board_->LineUsable(3, &why));
    EXPECT_EQ(why, "registration failed: 403 Forbidden");
    EXPECT_TRUE(board_->LineUsable(4, &why));
    EXPECT_TRUE(board_->LineUsable(1, &why)); // a simulated line
    EXPECT_FALSE(board_->LineUsable(5, &why));
}

// Calls answered together enable their input buffers together: each buffer
// holds its own line's last second, and one given back serves the next
// EnableInputBuffer with only what the line has said since.
TEST_F(BoardLine, InputBuffersOfCallsAnsweredTogetherHoldTheirOwnLines)
{
    lines_[0]->step = 37; // port 3
    lines_[1]->step = 41; // port 4
    for (int port : {3, 4}) {
        lines_[port - 3]->CallArrives();
        ASSERT_TRUE(outlet_->Wait(Ev::OnRingDetected, port));
        ASSERT_EQ(board_->Pickup(port, 0), norvakctl::kOk);
    }
    outlet_->Hold();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a frame under way ends
    for (int port : {3, 4})
        ASSERT_EQ(board_->EnableInputBuffer(port, 1), norvakctl::kOk);
    // Each buffer is a run of its own line's samples, none of the other's.
    auto expectOwnLine = [&](int port, std::size_t samples) {
        SCOPED_TRACE("port " + std::to_string(port));
        const std::vector<std::int16_t> heard = board_->InputBuffer(port);
        ASSERT_EQ(heard.size(), samples);
        const int step = lines_[port - 3]->step;
        for (std::size_t i = 1; i < heard.size(); ++i)
            ASSERT_EQ((heard[i] - heard[i - 1] + 20000) % 20000, step) << "at sample " << i;
    };
    outlet_->Frames(1000 / kFrameMs + 10);
    expectOwnLine(3, 8000);
    expectOwnLine(4, 8000);

    // Given back and taken again: what was heard before is gone.
    ASSERT_EQ(board_->DisableInputBuffer(3), norvakctl::kOk);
    EXPECT_TRUE(board_->InputBuffer(3).empty());
    ASSERT_EQ(board_->DisableInputBuffer(4), norvakctl::kOk);
    ASSERT_EQ(board_->EnableInputBuffer(3, 1), norvakctl::kOk);
    outlet_->Frames(5); // the fifth has started; the clock then waits
    for (int i = 0; i < 5000 && board_->InputBuffer(3).size() < 5 * kFrameSamples; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    expectOwnLine(3, 5 * kFrameSamples);
    outlet_->Run();
}

TEST(BoardLineKinds, AnUnknownKindStopsTheStart)
{
    norvakctl::BoardConfig c;
    c.lines = "carrier-pigeon";
    Board b(c, "/nonexistent", std::make_shared<Outlet>());
    std::string err;
    EXPECT_FALSE(b.Start(&err));
    EXPECT_NE(err.find("carrier-pigeon"), std::string::npos) << err;
    EXPECT_FALSE(b.Running());
}

// A greeting is decoded once and kept while it stays the same file: played
// again it sounds the same, and rewritten in place - the same size, its
// modification time even put back - or replaced, it sounds as it is now.
TEST_F(BoardLine, AGreetingKeptDecodedIsPlayedAsTheFileIsNow)
{
    ThreadedLine& line = *lines_[1]; // port 4
    line.CallArrives();
    ASSERT_TRUE(outlet_->Wait(Ev::OnRingDetected, 4));
    ASSERT_EQ(board_->Pickup(4, 0), norvakctl::kOk);
    ASSERT_TRUE(outlet_->Wait(Ev::OnAfterPickup, 4));
    const std::string path = (dir_ / "greeting.wav").string();
    const std::string other = (dir_ / "other.wav").string();
    auto write = [](const std::string& p, std::int16_t value) {
        std::vector<std::int16_t> samples(8000, value); // 1 s
        ASSERT_TRUE(norvakctl::WriteWavFile(p, samples, nullptr));
        // Modified an hour ago, as far as the file's time says.
        const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    // The boards keep a file decoded once it has not changed for 100 ms
    // (its change time, which utimensat sets to now).
    auto settled = [&] {
        struct stat st {};
        for (;;) {
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            const auto changed = std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
            if (std::chrono::system_clock::now().time_since_epoch() - changed > std::chrono::milliseconds(150))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    const struct {
        const char* name;
        std::function<void()> before;
        std::int16_t heard;
    } cases[] = {
        {"the first play", [&] { write(path, 1000); }, 1000},
        {"played again", [] {}, 1000},
        {"rewritten in place, same size, time put back",
         [&] {
             write(other, -2000);
             std::ifstream in(other, std::ios::binary);
             const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).write(bytes.data(),
                                                                                       static_cast<std::streamsize>(bytes.size()));
             const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         -2000},
        {"replaced by a rename", [&] { write(other, 3000); fs::rename(other, path); }, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        settled();
        const std::size_t from = line.Sent().size();
        ASSERT_EQ(board_->PlayFile(4, path, "", 0), norvakctl::kOk);
        std::int32_t status = -1;
        ASSERT_TRUE(outlet_->Wait(Ev::OnPlayStop, 4, &status));
        EXPECT_EQ(status, 0);
        const std::vector<std::int16_t> sent = line.Sent();
        ASSERT_GE(sent.size(), from + 8000);
        EXPECT_EQ(std::count(sent.begin() + static_cast<std::ptrdiff_t>(from), sent.end(), c.heard), 8000);
    }
    EXPECT_EQ(board_->Hangup(4), norvakctl::kOk);
}

} // namespace
