// The board on a SIP line, against a caller of raw datagrams in the test's
// own network namespace: the settle time of Pickup runs from the caller's
// ACK of the 200 OK, so OnAfterPickup comes the settle time after the ACK
// however late it is, and never for a call whose answer is not
// acknowledged (the caller goes, the board's supervision releases the port).
#include "control/board/board.h"
#include "control/board/onmessage.h"
#include "control/media/messagestore.h"
#include "control/status.h"
#include "control/lines/sip/tests/netns.h"
#include "control/lines/sip/tests/rawua.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
        Configure(cfg);
        board_ = std::make_unique<Board>(cfg, "/nonexistent", outlet_);
        std::string err;
        ASSERT_TRUE(board_->Start(&err)) << err;
    }
    void TearDown() override
    {
        if (board_)
            board_->Shutdown();
    }
    virtual void Configure(BoardConfig&) {}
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

// Who called on a SIP line: the message that the board records names the
// caller of the INVITE (From's display name and user; what
// P-Asserted-Identity says only from a peer of sip.trust_identity), and the
// on_message program gets it.
class SipBoardMessages : public SipBoard {
protected:
    void Configure(BoardConfig& cfg) override
    {
        dir_ = std::filesystem::temp_directory_path() / ("sipboard_messages." + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const std::string script = (dir_ / "record.sh").string();
        std::ofstream(script) << "#!/bin/sh\n{ echo \"arg=$2\"; env | grep '^NORVAK_MESSAGE_'; } > \"$1.tmp\"; "
                                 "mv \"$1.tmp\" \"$1\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        cfg.onMessage = program_.empty() ? std::vector<std::string>{script, (dir_ / "out").string()} : program_;
        // A port of their own: a board of an earlier test may still hold 5060.
        cfg.sip.emplace_back("listen", "127.0.0.1:" + std::to_string(listenPort_));
        if (trusted_)
            cfg.sip.emplace_back("trust_identity", "127.0.0.1");
    }
    void TearDown() override
    {
        SipBoard::TearDown();
        std::filesystem::remove_all(dir_);
    }
    // A call from `from` (with `extra` headers), answered and recorded for a
    // second; the recording's caller and what the program was given.
    void Call(const std::string& from, const std::string& extra, std::string* caller,
              std::map<std::string, std::string>* env)
    {
        RawCaller c("127.0.0.1", 5070, 40000, "127.0.0.1", listenPort_);
        c.from = from;
        c.Send(c.Invite(extra));
        ASSERT_TRUE(c.WaitFor("SIP/2.0 180"));
        ASSERT_TRUE(outlet_->Wait(Ev::OnRingDetected, 1, nullptr, 3s));
        ASSERT_EQ(board_->Pickup(1, 0), kOk);
        std::string ok;
        ASSERT_TRUE(c.WaitFor("SIP/2.0 200", &ok));
        c.Send(c.Ack());
        const std::string message = (dir_ / "gravacao.wav").string();
        ASSERT_EQ(board_->RecordFile(1, message, (dir_ / "arquivo").string()), kOk);
        ASSERT_TRUE(outlet_->Wait(Ev::OnRecording, 1, nullptr, 5s));
        ASSERT_EQ(board_->Hangup(1), kOk);
        std::string bye;
        ASSERT_TRUE(c.WaitFor("BYE sip:", &bye));
        c.Reply200(bye);
        WaitForMessageNotifier();
        MessageTags tags;
        ASSERT_TRUE(ReadMessageTags(message, &tags));
        *caller = tags.caller;
        std::ifstream in(dir_ / "out");
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos)
                (*env)[line.substr(0, eq)] = line.substr(eq + 1);
        archived_ = (dir_ / "arquivo" / tags.archiveName).string();
        if (!program_.empty())
            return;
        EXPECT_EQ((*env)["arg"], archived_);
        EXPECT_EQ((*env)["NORVAK_MESSAGE_FILE"], archived_);
        EXPECT_EQ((*env)["NORVAK_MESSAGE_PORT"], "1");
    }

    std::filesystem::path dir_;
    bool trusted_ = false;
    int listenPort_ = 5062;
    std::vector<std::string> program_; // on_message; empty: the recording script
    std::string archived_;             // the last call's archive file
};

const char* const kAsserted = "P-Asserted-Identity: \"Recep\xC3\xA7\xC3\xA3o\" <sip:+551155550000@pbx.example.com>\r\n";

TEST_F(SipBoardMessages, TheMessageNamesTheCallerOfFrom)
{
    std::string caller;
    std::map<std::string, std::string> env;
    ASSERT_NO_FATAL_FAILURE(Call("\"Ana Souza\" <sip:1133334444@127.0.0.1>", kAsserted, &caller, &env));
    EXPECT_EQ(caller, "Ana Souza <1133334444>"); // the assertion of an untrusted peer is not taken
    EXPECT_EQ(env["NORVAK_MESSAGE_CALLER"], "Ana Souza <1133334444>");
}

class SipBoardTrustedPeer : public SipBoardMessages {
protected:
    void Configure(BoardConfig& cfg) override
    {
        trusted_ = true;
        listenPort_ = 5064;
        SipBoardMessages::Configure(cfg);
    }
};

TEST_F(SipBoardTrustedPeer, TheMessageNamesTheAssertedCaller)
{
    std::string caller;
    std::map<std::string, std::string> env;
    ASSERT_NO_FATAL_FAILURE(Call("<sip:anonymous@anonymous.invalid>", kAsserted, &caller, &env));
    EXPECT_EQ(caller, "Recep\xC3\xA7\xC3\xA3o <+551155550000>");
    EXPECT_EQ(env["NORVAK_MESSAGE_CALLER"], "Recep\xC3\xA7\xC3\xA3o <+551155550000>");
}

// The e-mail recipe on a SIP call: norvak-notify-mail sends the message
// through msmtp to an SMTP server on the namespace's loopback; the mail
// carries the recording and names the caller of the INVITE.
class SipBoardMail : public SipBoardMessages {
protected:
    void Configure(BoardConfig& cfg) override
    {
        listenPort_ = 5066;
        SipBoardMessages::Configure(cfg); // makes dir_
        const std::string smtp = (dir_ / "smtp").string();
        std::filesystem::create_directories(smtp);
        sink_ = ::fork();
        if (sink_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execl("/usr/bin/python3", "python3", NOTIFY_SMTP_SINK, smtp.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 6000 && !std::filesystem::exists(smtp + "/port"); ++i)
            std::this_thread::sleep_for(10ms);
        std::ifstream portFile(smtp + "/port");
        int port = 0;
        portFile >> port;
        const std::string rc = (dir_ / "msmtprc").string();
        std::ofstream(rc) << "account default\nhost 127.0.0.1\nport " << port
                          << "\nfrom norvak@pelmora.test\nauth off\ntls off\n";
        std::filesystem::permissions(rc, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        program_ = {NOTIFY_MAIL, "--to", "ana@example.com", "--sendmail", "msmtp", "--sendmail-option=--file=" + rc};
        cfg.onMessage = program_;
    }
    void TearDown() override
    {
        SipBoard::TearDown();
        if (sink_ > 0) {
            ::kill(sink_, SIGTERM);
            ::waitpid(sink_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    static std::string Text(const std::filesystem::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    pid_t sink_ = -1;
};

TEST_F(SipBoardMail, TheMailNamesTheCallerAndCarriesTheRecording)
{
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import aiosmtpd' && command -v msmtp >/dev/null"), 0)
        << "the mail recipe needs msmtp and python3-aiosmtpd (scripts/test-packages.txt)";
    std::string caller;
    std::map<std::string, std::string> env;
    ASSERT_NO_FATAL_FAILURE(Call("\"Ana Souza\" <sip:1133334444@127.0.0.1>", "", &caller, &env));
    const auto mail = dir_ / "smtp";
    ASSERT_TRUE(std::filesystem::exists(mail / "mail-1.done")) << "no mail arrived";
    EXPECT_EQ(Text(mail / "mail-1-1.bin"), Text(archived_));
    const std::string text = Text(mail / "mail-1.txt");
    EXPECT_NE(text.find("Subject: New message from Ana Souza <1133334444> ("), std::string::npos) << text;
    EXPECT_NE(text.find("Caller:  Ana Souza <1133334444>\n"), std::string::npos) << text;
}

} // namespace
} // namespace norvakctl
