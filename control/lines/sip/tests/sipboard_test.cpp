// The board on a SIP line, against a caller of raw datagrams in the test's
// own network namespace: the settle time of Pickup runs from the caller's
// ACK of the 200 OK, so OnAfterPickup comes the settle time after the ACK
// however late it is, and never for a call whose answer is not
// acknowledged (the caller goes, the board's supervision releases the port).
#include "control/board/board.h"
#include "control/status.h"
#include "control/lines/sip/tests/netns.h"
#include "control/lines/sip/tests/rawua.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace norvakctl {
namespace {

using sip::test::RawCaller;
using namespace std::chrono_literals;
using norvak::Ev;

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Outlet final : public EventOutlet {
public:
    void Post(std::vector<BoardEvent>&& batch) override
    {
        std::lock_guard lk(mu_);
        for (auto& e : batch)
            events_.push_back(e);
        cv_.notify_all();
    }
    void WaitDelivered(const std::atomic<bool>&) override {}
    void Wake() override {}
    // The first event `ev` of `port` within `timeout`, then forgotten.
    bool Wait(Ev ev, int port, BoardEvent* out, std::chrono::milliseconds timeout)
    {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] {
            for (auto it = events_.begin(); it != events_.end(); ++it)
                if (it->ev == ev && it->port == port) {
                    if (out)
                        *out = *it;
                    events_.erase(it);
                    return true;
                }
            return false;
        });
    }
    bool Seen(Ev ev, int port)
    {
        std::lock_guard lk(mu_);
        for (const auto& e : events_)
            if (e.ev == ev && e.port == port)
                return true;
        return false;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<BoardEvent> events_;
};

constexpr int kSettleMs = 1000; // what the program gives Pickup

class SipBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sip::test::PrivateNetworkError().empty())
            GTEST_SKIP() << "no private network namespace: " << sip::test::PrivateNetworkError();
        BoardConfig cfg;
        cfg.boards = 1;
        cfg.portsPerBoard = 1;
        cfg.lines = "sip";
        cfg.disconnectReleaseMs = 500;
        cfg.sip = {{"listen", "127.0.0.1:5060"}, {"allow", "127.0.0.1"}, {"rtp_ports", "30000-30999"}};
        board_ = std::make_unique<Board>(cfg, "/nonexistent", outlet_);
        std::string err;
        ASSERT_TRUE(board_->Start(&err)) << err;
    }
    void TearDown() override
    {
        if (board_)
            board_->Shutdown();
    }
    // A call rings the port and the board answers it: the 200 OK is in *ok.
    void RingAndPickUp(RawCaller& caller, std::string* ok, std::int64_t* pickupNs)
    {
        caller.Send(caller.Invite());
        ASSERT_TRUE(caller.WaitFor("SIP/2.0 180"));
        ASSERT_TRUE(outlet_->Wait(Ev::OnRingDetected, 1, nullptr, 3s));
        *pickupNs = NowNs();
        ASSERT_EQ(board_->Pickup(1, kSettleMs), kOk);
        ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", ok));
        EXPECT_TRUE(board_->Status(1).line.establishing) << "answered, not acknowledged yet";
    }

    std::shared_ptr<Outlet> outlet_ = std::make_shared<Outlet>();
    std::unique_ptr<Board> board_;
};

TEST_F(SipBoard, OnAfterPickupComesTheSettleTimeAfterTheLateAck)
{
    RawCaller caller("127.0.0.1", 5070, 40000);
    std::string ok;
    std::int64_t pickupNs = 0;
    ASSERT_NO_FATAL_FAILURE(RingAndPickUp(caller, &ok, &pickupNs));
    // The caller acknowledges 500 ms late (libre retransmits the 200 OK
    // meanwhile); the settle time since Pickup ends before the ACK.
    std::this_thread::sleep_for(500ms);
    const std::int64_t ackNs = NowNs();
    caller.Send(caller.Ack());
    BoardEvent after{};
    ASSERT_TRUE(outlet_->Wait(Ev::OnAfterPickup, 1, &after, 3s));
    const double sinceAckMs = (after.createdNs - ackNs) / 1e6;
    const double sincePickupMs = (after.createdNs - pickupNs) / 1e6;
    // The board's 20 ms frames, and a loaded machine, set the tolerance.
    EXPECT_GE(sinceAckMs, kSettleMs - 25.0) << "OnAfterPickup counted from Pickup, not from the ACK";
    EXPECT_LE(sinceAckMs, kSettleMs + 250.0);
    EXPECT_GE(sincePickupMs, kSettleMs + 475.0);
    EXPECT_FALSE(board_->Status(1).line.establishing);
    EXPECT_TRUE(board_->Status(1).offHook);

    EXPECT_EQ(board_->Hangup(1), kOk);
    std::string bye;
    ASSERT_TRUE(caller.WaitFor("BYE sip:", &bye));
    caller.Reply200(bye);
}

TEST_F(SipBoard, ACallWhoseAnswerIsNeverAcknowledgedGetsNoOnAfterPickup)
{
    RawCaller caller("127.0.0.1", 5070, 40000);
    std::string ok;
    std::int64_t pickupNs = 0;
    ASSERT_NO_FATAL_FAILURE(RingAndPickUp(caller, &ok, &pickupNs));
    // No ACK: well past the settle time, nothing.
    EXPECT_FALSE(outlet_->Wait(Ev::OnAfterPickup, 1, nullptr, std::chrono::milliseconds(kSettleMs + 1000)))
        << "OnAfterPickup for a call that is not established";
    EXPECT_TRUE(board_->Status(1).line.establishing);
    // The caller goes without ever acknowledging: the far end is gone, the
    // board's supervision releases the port after 500 ms, and still no
    // OnAfterPickup.
    caller.Send(caller.Bye());
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool gone = false;
    while (std::chrono::steady_clock::now() < until && board_->Status(1).offHook) {
        gone = gone || board_->Status(1).line.farEndGone;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(gone) << "the far end was not reported gone";
    EXPECT_FALSE(board_->Status(1).offHook) << "not released by the board";
    EXPECT_FALSE(board_->Status(1).line.establishing);
    EXPECT_FALSE(outlet_->Seen(Ev::OnAfterPickup, 1));
}

// A caller who hangs up frees the line at once: the next caller is not
// refused while the port still hears the busy tone; its call rings the port
// as soon as the port has hung up the previous one, and is answered.
TEST_F(SipBoard, TheNextCallerRingsOnceThePortHasHungUpThePreviousCall)
{
    RawCaller first("127.0.0.1", 5070, 40000);
    std::string ok;
    std::int64_t pickupNs = 0;
    ASSERT_NO_FATAL_FAILURE(RingAndPickUp(first, &ok, &pickupNs));
    first.Send(first.Ack());
    ASSERT_TRUE(outlet_->Wait(Ev::OnAfterPickup, 1, nullptr, 3s));
    first.Send(first.Bye());
    ASSERT_TRUE(first.WaitFor("SIP/2.0 200"));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!board_->Status(1).line.farEndGone && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(board_->Status(1).line.farEndGone);
    // The port is still off hook (the program listens for the busy tone).
    RawCaller next("127.0.0.1", 5071, 40002);
    next.Send(next.Invite());
    std::string m;
    ASSERT_TRUE(next.WaitFor("SIP/2.0 18", &m)) << "the next caller was refused";
    EXPECT_EQ(RawCaller::Status(m), 180);
    EXPECT_FALSE(outlet_->Wait(Ev::OnRingDetected, 1, nullptr, 150ms)) << "rang an off-hook port";
    EXPECT_TRUE(board_->Status(1).offHook);
    ASSERT_EQ(board_->Hangup(1), kOk);
    ASSERT_TRUE(outlet_->Wait(Ev::OnRingDetected, 1, nullptr, 3s)) << "the waiting call does not ring";
    ASSERT_EQ(board_->Pickup(1, 0), kOk);
    ASSERT_TRUE(next.WaitFor("SIP/2.0 200", &m));
    next.Send(next.Ack());
    ASSERT_TRUE(outlet_->Wait(Ev::OnAfterPickup, 1, nullptr, 3s));
    EXPECT_EQ(board_->Hangup(1), kOk);
    ASSERT_TRUE(next.WaitFor("BYE sip:", &m));
    next.Reply200(m);
}

} // namespace
} // namespace norvakctl
