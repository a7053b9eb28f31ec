// The SIP user agent against a caller of raw datagrams, in the test's own
// network namespace: the whole dialog of an answered call, CANCEL, busy,
// refused peers, malformed requests, re-INVITE, session timers, RTP from
// the negotiated peer only, the password file's checks.
#include "control/lines/sip/agent.h"
#include "control/lines/sip/rtp.h"
#include "control/lines/sip/tests/netns.h"
#include "control/lines/sip/tests/rawua.h"

#include "control/dsp/audioformat.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

namespace norvakctl::sip {
namespace {

using test::RawCaller;
using namespace std::chrono_literals;

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of any socket. The tests use fixed ports such as 5060, which could collide with other
// programs on a shared network.
#define NEED_PRIVATE_NETWORK()                                                   \
    if (!test::PrivateNetworkError().empty())                                    \
    GTEST_SKIP() << "no private network namespace: " << test::PrivateNetworkError()

// Goes through SetSipLineKey as the configuration does, so the values pass the same checks. A
// refused key is reported as a test failure, but the settings are still returned.
SipLineSettings ListenOn(int port, const std::string& allow = "127.0.0.1")
{
    SipLineSettings s;
    std::string err;
    EXPECT_TRUE(SetSipLineKey("listen", "127.0.0.1:" + std::to_string(port), &s, &err)) << err;
    EXPECT_TRUE(SetSipLineKey("allow", allow, &s, &err)) << err;
    EXPECT_TRUE(SetSipLineKey("rtp_ports", "30000-30999", &s, &err)) << err;
    return s;
}

// An agent with lines on ports 1..n, and what the ports see.
struct Lines {
    explicit Lines(std::vector<SipLineSettings> settings)
    {
        std::vector<SipAgent::LineSetup> setups;
        for (std::size_t i = 0; i < settings.size(); ++i) {
            // Port numbers start at 1 and the vector at 0: port 1 uses links[0]. The link is
            // shared with the agent, so the test reads the same events and media a real line
            // would.
            links.push_back(std::make_shared<SipLink>(static_cast<int>(i + 1)));
            setups.push_back({links.back(), settings[i]});
        }
        agent = std::make_unique<SipAgent>(setups);
        agent->SetLogSink([this](const std::string& s) {
            std::lock_guard lk(logMu);
            log.push_back(s);
        });
    }
    bool Start()
    {
        std::string err;
        const bool ok = agent->Start(&err);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
    // The next event of a port, within timeout.
    bool Next(int port, SipLineEvent* out, std::chrono::milliseconds timeout = 3s)
    {
        // Events already taken for this port are served first. One TakeEvents may bring several,
        // and those not returned now wait here for the next call.
        auto& q = queued[port];
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (q.empty() && std::chrono::steady_clock::now() < until) {
            std::vector<SipLineEvent> ev;
            links[static_cast<std::size_t>(port - 1)]->TakeEvents(&ev);
            // Reports on whether the line is usable are put aside in status, so that tests see
            // only what happens to calls, whenever such a report arrives.
            for (auto& e : ev)
                if (e.kind != SipLineEvent::Kind::Usable && e.kind != SipLineEvent::Kind::Unusable)
                    q.push_back(e);
                else
                    status[port].push_back(e);
            if (q.empty())
                std::this_thread::sleep_for(2ms);
        }
        if (q.empty())
            return false;
        *out = q.front();
        q.erase(q.begin());
        return true;
    }
    // Takes the next event whatever its kind. One of the wrong kind is used up, stored in out and
    // makes the result false, so the tests check the order of events as well as their presence.
    bool Expect(int port, SipLineEvent::Kind kind, SipLineEvent* out = nullptr)
    {
        SipLineEvent e;
        if (!Next(port, &e))
            return false;
        if (out)
            *out = e;
        return e.kind == kind;
    }
    // Polls up to 1000 times with 2 ms between tries, so about 2 s in all, and returns null if no
    // stream has come.
    std::shared_ptr<MediaStream> WaitMedia(int port)
    {
        std::shared_ptr<MediaStream> m;
        for (int i = 0; i < 1000 && !links[static_cast<std::size_t>(port - 1)]->TakeMedia(&m); ++i)
            std::this_thread::sleep_for(2ms);
        return m;
    }
    std::string Log()
    {
        // The agent's log sink appends under the same mutex, so the list cannot change while it is
        // joined.
        std::lock_guard lk(logMu);
        std::string all;
        for (auto& l : log)
            all += l + "\n";
        return all;
    }

    std::vector<std::shared_ptr<SipLink>> links;
    std::unique_ptr<SipAgent> agent;
    std::map<int, std::vector<SipLineEvent>> queued, status;
    std::mutex logMu;
    std::vector<std::string> log;
};

// Reads the number after the 8 characters of "m=audio ": "m=audio 30000 RTP/AVP 0" gives 30000.
// Without an audio line, or with no digits there, the result is 0, which callers treat as failure.
int SdpPort(const std::string& sdp)
{
    auto m = sdp.find("m=audio ");
    return m == std::string::npos ? 0 : std::atoi(sdp.c_str() + m + 8);
}

// Sends `count` 20 ms PCMU packets of a 1 kHz tone from `from` to the port.
void SendTone(test::RawUdp& from, int toPort, int count, std::uint16_t seq0 = 100, std::uint32_t ts0 = 5000)
{
    for (int i = 0; i < count; ++i) {
        std::uint8_t pkt[12 + 160];
        // The marker is set on the first packet only. The sequence number grows by 1 and the
        // timestamp by 160 samples a packet: with the defaults the third packet has 102 and 5320.
        WriteRtpHeader(pkt, i == 0, 0, static_cast<std::uint16_t>(seq0 + i), ts0 + 160u * i, 0x1234);
        // The sample index runs on across packets (i * 160 + k), so the sine has no jump where one
        // packet ends and the next begins.
        for (int k = 0; k < 160; ++k)
            pkt[12 + k] = LinearToUlaw(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * (i * 160 + k) / 8000.0)));
        from.SendTo(pkt, sizeof pkt, "127.0.0.1", toPort);
        // Much faster than real time: 20 packets, which are 400 ms of audio, leave in a few tens
        // of milliseconds.
        std::this_thread::sleep_for(1ms);
    }
}

TEST(SipAgent, AnsweredCallFromInviteToTheCallersBye)
{
    NEED_PRIVATE_NETWORK();
    Lines lines({ListenOn(5060)});
    ASSERT_TRUE(lines.Start());
    RawCaller caller("127.0.0.1", 5070, 40000);
    caller.Send(caller.Invite("Supported: timer\r\nSession-Expires: 1800\r\n"));
    std::string m;
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 180", &m));
    SipLineEvent e;
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &e));
    EXPECT_EQ(e.text, "sip:caller@127.0.0.1");

    lines.agent->Answer(1, e.call);
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    const std::string sdp = RawCaller::Body(m);
    EXPECT_NE(sdp.find("m=audio"), std::string::npos);
    EXPECT_NE(sdp.find(" RTP/AVP 0 101\r\n"), std::string::npos) << sdp; // PCMU alone, and telephone-event
    EXPECT_EQ(sdp.find("PCMA"), std::string::npos);
    EXPECT_EQ(RawCaller::Header(m, "Session-Expires"), "1800;refresher=uac");
    EXPECT_EQ(RawCaller::Header(m, "Require"), "timer");
    caller.Send(caller.Ack());
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Connected));

    // Audio both ways.
    auto media = lines.WaitMedia(1);
    ASSERT_TRUE(media);
    MediaEnd end;
    end.Attach(media);
    const int linePort = SdpPort(sdp);
    ASSERT_GT(linePort, 0);
    SendTone(caller.rtp, linePort, 20);
    std::this_thread::sleep_for(50ms);
    std::vector<std::int16_t> in(kFrameSamples), out(kFrameSamples, 1000);
    double energy = 0;
    for (int i = 0; i < 25; ++i) {
        end.Receive(in.data());
        end.Send(out.data());
        for (auto s : in)
            energy += double(s) * s;
    }
    EXPECT_GT(energy, 1e9);
    EXPECT_EQ(media->receivedPackets.load(), 20u);
    std::vector<std::uint8_t> d;
    ASSERT_TRUE(caller.rtp.Receive(&d, 1000));
    RtpPacket p;
    ASSERT_TRUE(ParseRtp(d, &p));
    EXPECT_EQ(p.payloadType, 0);
    EXPECT_EQ(p.payload.size(), 160u);

    // OPTIONS inside the call: answered, the call stays.
    caller.Send("OPTIONS sip:line@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKopt1\r\n"
                "From: <sip:caller@127.0.0.1>;tag=" + caller.fromTag + "\r\nTo: <sip:line@127.0.0.1>;tag=" +
                caller.toTag + "\r\nCall-ID: " + caller.callId + "\r\nCSeq: 9 OPTIONS\r\nMax-Forwards: 70\r\n"
                "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    EXPECT_NE(RawCaller::Header(m, "Allow").find("INVITE"), std::string::npos);

    // Hold: the line answers recvonly and stops sending, the call stays.
    caller.Send(caller.ReInvite(RawCaller::Offer("127.0.0.1", 40000, "0 101", "sendonly")));
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    EXPECT_NE(RawCaller::Body(m).find("a=recvonly"), std::string::npos) << m;
    EXPECT_EQ(SdpPort(RawCaller::Body(m)), linePort);
    caller.Send(caller.Ack());
    std::this_thread::sleep_for(50ms);
    while (caller.rtp.Receive(&d, 50)) {
    }
    for (int i = 0; i < 5; ++i) {
        end.Receive(in.data());
        end.Send(out.data());
    }
    EXPECT_FALSE(caller.rtp.Receive(&d, 100)) << "audio sent while on hold";

    // Resumed at a new media address: the line sends there and takes RTP
    // from there only.
    test::RawUdp moved("127.0.0.1", 40010);
    caller.Send(caller.ReInvite(RawCaller::Offer("127.0.0.1", 40010, "0 101", "sendrecv")));
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    EXPECT_NE(RawCaller::Body(m).find("a=sendrecv"), std::string::npos) << m;
    caller.Send(caller.Ack());
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) {
        end.Receive(in.data());
        end.Send(out.data());
    }
    ASSERT_TRUE(moved.Receive(&d, 1000)) << "no audio at the new address";
    const auto before = media->receivedPackets.load();
    SendTone(caller.rtp, linePort, 5, 200, 9000); // the old address: refused now
    SendTone(moved, linePort, 5, 300, 12000);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(media->receivedPackets.load(), before + 5);

    // INFO (DTMF of some gateways) is answered inside the call.
    caller.Send("INFO " + caller.remoteUri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKinfo1\r\n"
                "From: <sip:caller@127.0.0.1>;tag=" + caller.fromTag + "\r\nTo: <sip:line@127.0.0.1>;tag=" +
                caller.toTag + "\r\nCall-ID: " + caller.callId + "\r\nCSeq: " + std::to_string(++caller.cseq) +
                " INFO\r\nMax-Forwards: 70\r\nContent-Type: application/dtmf-relay\r\nContent-Length: 24\r\n\r\n"
                "Signal=5\r\nDuration=160\r\n");
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    EXPECT_NE(RawCaller::Header(m, "CSeq").find("INFO"), std::string::npos);

    // The caller hangs up.
    caller.Send(caller.Bye());
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    EXPECT_NE(RawCaller::Header(m, "CSeq").find("BYE"), std::string::npos);
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::FarEndGone));
    // Free for the next caller as soon as this one has gone (the line rings
    // the port with it once the port has hung up); a third finds the line
    // taken by the next one, before and after the port hangs up.
    RawCaller next("127.0.0.1", 5071, 40002);
    next.Send(next.Invite());
    EXPECT_TRUE(next.WaitFor("SIP/2.0 180"));
    SipLineEvent en;
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &en));
    EXPECT_NE(en.call, e.call);
    RawCaller third("127.0.0.1", 5072, 40004);
    third.Send(third.Invite());
    EXPECT_TRUE(third.WaitFor("SIP/2.0 486"));
    lines.agent->HangUp(1, e.call);
    std::this_thread::sleep_for(50ms);
    third.cseq = 2;
    third.Send(third.Invite());
    EXPECT_TRUE(third.WaitFor("SIP/2.0 486"));
    lines.agent->HangUp(1, en.call);
    EXPECT_TRUE(next.WaitFor("SIP/2.0 480"));
}

// Two lines share one listening address, and calls fill them in order: a rings on port 1, b on
// port 2, and c finds none free. Each line is then released in a different way, by the caller's
// CANCEL on port 1 and by the port's own hang-up on port 2.
TEST(SipAgent, CancelBusyAndHangUpOfThePort)
{
    NEED_PRIVATE_NETWORK();
    Lines lines({ListenOn(5060), ListenOn(5060)}); // two lines of one address
    ASSERT_TRUE(lines.Start());
    RawCaller a("127.0.0.1", 5070, 40000), b("127.0.0.1", 5071, 40002), c("127.0.0.1", 5072, 40004);
    a.Send(a.Invite());
    ASSERT_TRUE(a.WaitFor("SIP/2.0 180"));
    b.Send(b.Invite());
    ASSERT_TRUE(b.WaitFor("SIP/2.0 180"));
    SipLineEvent ea, eb;
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &ea));
    ASSERT_TRUE(lines.Expect(2, SipLineEvent::Kind::Ringing, &eb));
    // Both lines busy: 486.
    c.Send(c.Invite());
    EXPECT_TRUE(c.WaitFor("SIP/2.0 486"));
    // The first caller gives up.
    a.Send(a.Cancel());
    std::string m;
    // 487 is the final answer to the INVITE that was cancelled.
    ASSERT_TRUE(a.WaitFor("SIP/2.0 487", &m));
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::GaveUp));
    // The second is answered, then the port hangs up: BYE.
    lines.agent->Answer(2, eb.call);
    ASSERT_TRUE(b.WaitFor("SIP/2.0 200"));
    b.Send(b.Ack());
    ASSERT_TRUE(lines.Expect(2, SipLineEvent::Kind::Connected));
    // The call is established, so ending it takes a BYE from the line's side.
    lines.agent->HangUp(2, eb.call);
    ASSERT_TRUE(b.WaitFor("BYE sip:", &m));
    b.Reply200(m);
    // A stale command (an old call's id) changes nothing.
    lines.agent->HangUp(1, ea.call);
    c.cseq = 2;
    c.Send(c.Invite());
    // A caller who gives up frees the line without any HangUp from the port: c now gets port 1, as
    // the Ringing event below confirms.
    EXPECT_TRUE(c.WaitFor("SIP/2.0 180"));
    // The port ends a call that still rings (shutdown): a final error
    // response, not a BYE.
    SipLineEvent ec;
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &ec));
    lines.agent->HangUp(1, ec.call);
    EXPECT_TRUE(c.WaitFor("SIP/2.0 480", &m));
    c.Send(c.Ack());
}

// OPTIONS outside a call tell a proxy that probes whether a call can be
// taken: 200 while a line of the address is free or its caller has gone,
// 486 with Retry-After while every line carries a call.
TEST(SipAgent, OptionsSayWhetherALineIsFree)
{
    NEED_PRIVATE_NETWORK();
    Lines lines({ListenOn(5060), ListenOn(5060)});
    ASSERT_TRUE(lines.Start());
    test::RawUdp probe("127.0.0.1", 5090);
    int n = 0;
    auto options = [&] {
        ++n;
        probe.SendTo("OPTIONS sip:line@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bKp" +
                         std::to_string(n) + "\r\nFrom: <sip:proxy@127.0.0.1>;tag=p" + std::to_string(n) +
                         "\r\nTo: <sip:line@127.0.0.1>\r\nCall-ID: p" + std::to_string(n) +
                         "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                     "127.0.0.1", 5060);
        std::vector<std::uint8_t> d;
        return probe.Receive(&d, 3000) ? std::string(d.begin(), d.end()) : std::string();
    };
    EXPECT_EQ(RawCaller::Status(options()), 200);
    RawCaller a("127.0.0.1", 5070, 40000), b("127.0.0.1", 5071, 40002);
    a.Send(a.Invite());
    SipLineEvent ea, eb;
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &ea));
    EXPECT_EQ(RawCaller::Status(options()), 200) << "line 2 is free";
    b.Send(b.Invite());
    ASSERT_TRUE(lines.Expect(2, SipLineEvent::Kind::Ringing, &eb));
    const std::string busy = options();
    EXPECT_EQ(RawCaller::Status(busy), 486) << busy;
    EXPECT_EQ(RawCaller::Header(busy, "Retry-After"), "2") << busy;
    // Caller a is answered, then hangs up: its line is free again at once,
    // although its port has not hung up yet.
    lines.agent->Answer(1, ea.call);
    ASSERT_TRUE(a.WaitFor("SIP/2.0 200"));
    a.Send(a.Ack());
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Connected));
    a.Send(a.Bye());
    ASSERT_TRUE(a.WaitFor("SIP/2.0 200"));
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::FarEndGone));
    EXPECT_EQ(RawCaller::Status(options()), 200) << "the line whose caller has gone takes the next call";
    // The next caller is taken by that line (it rings its port once the
    // port has hung up), not refused.
    RawCaller c("127.0.0.1", 5072, 40004);
    c.Send(c.Invite());
    EXPECT_TRUE(c.WaitFor("SIP/2.0 180"));
    SipLineEvent ec;
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &ec));
    EXPECT_EQ(RawCaller::Status(options()), 486);
    lines.agent->HangUp(1, ea.call);  // the port hangs up the call that has gone
    lines.agent->HangUp(1, ec.call);
    lines.agent->HangUp(2, eb.call);
    EXPECT_TRUE(c.WaitFor("SIP/2.0 480"));
    EXPECT_TRUE(b.WaitFor("SIP/2.0 480"));
    EXPECT_EQ(RawCaller::Status(options()), 200);
}

// Requests that must be refused are sent to a line with an allow-list, each checked for its own
// status. The line has to stay free throughout, which the checks at the end show for the whole
// sequence.
TEST(SipAgent, RefusedPeersMalformedRequestsAndOffersGetTheirStatus)
{
    NEED_PRIVATE_NETWORK();
    Lines lines({ListenOn(5060, "127.0.0.1, 127.0.1.0/24")});
    ASSERT_TRUE(lines.Start());
    // Not on the allow-list: 403, nothing rings.
    RawCaller stranger("127.0.0.2", 5070, 40000);
    stranger.Send(stranger.Invite());
    EXPECT_TRUE(stranger.WaitFor("SIP/2.0 403"));
    // Lies inside the /24 of the allow-list, so the range is matched and not just the single
    // address listed before it.
    RawCaller neighbour("127.0.1.9", 5070, 40000);
    neighbour.Send("OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.1.9:5070;branch=z9hG4bKo\r\nFrom: "
                   "<sip:n@127.0.1.9>;tag=1\r\nTo: <sip:x@127.0.0.1>\r\nCall-ID: o1\r\nCSeq: 1 OPTIONS\r\n"
                   "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(neighbour.WaitFor("SIP/2.0 200"));

    // drop names a header to cut out of a normal INVITE, add holds whole header lines to put in,
    // and sdp is passed to Invite as it is, where the empty text makes an INVITE without an offer.
    // what only labels a failure.
    struct Case {
        const char* what;
        std::string drop, add, sdp;
        const char* expect;
    } cases[] = {
        {"no Call-ID", "Call-ID", "", "__offer__", "SIP/2.0 400"},
        {"no Contact", "Contact", "", "__offer__", "SIP/2.0 400"},
        {"no From", "From", "", "__offer__", "SIP/2.0 400"},
        {"Max-Forwards 0", "Max-Forwards", "Max-Forwards: 0\r\n", "__offer__", "SIP/2.0 483"},
        {"Require 100rel", "", "Require: 100rel\r\n", "__offer__", "SIP/2.0 420"},
        {"no offer", "", "", "", "SIP/2.0 488"},
        {"offer without G.711", "", "", RawCaller::Offer("127.0.0.1", 40000, "9"), "SIP/2.0 488"},
        {"malformed SDP", "", "", "v=0\r\nm=audio x RTP/AVP 0\r\n", "SIP/2.0 400"},
        {"short session interval", "", "Session-Expires: 30\r\n", "__offer__", "SIP/2.0 422"},
    };
    int n = 0;
    for (const auto& k : cases) {
        // Each case gets sockets of its own, so a late answer to one cannot be read by the next.
        // The fourth case, n = 3, uses port 5083 for SIP and 40016 for RTP.
        RawCaller caller("127.0.0.1", 5080 + n, 40010 + 2 * n);
        ++n;
        std::string inv = caller.Invite(k.add, k.sdp);
        if (!k.drop.empty()) {
            // The line break in front and the colon behind make this match a whole header name at
            // the start of a line. Only the first match goes, so for Max-Forwards the normal line
            // has to stand before the added one.
            auto at = inv.find("\r\n" + k.drop + ":");
            ASSERT_NE(at, std::string::npos) << k.what;
            // Cuts the header line and its own line break. With at = 100 and the line's end at
            // 130, it removes 30 characters from 102, up to and including the break at 130 and
            // 131.
            inv.erase(at + 2, inv.find("\r\n", at + 2) - at);
        }
        caller.Send(inv);
        std::string m;
        EXPECT_TRUE(caller.WaitFor(k.expect, &m)) << k.what;
        // These two statuses need a further header that tells the caller what to change: the
        // refused option tag for 420, the shortest accepted interval for 422.
        if (std::string(k.expect) == "SIP/2.0 420")
            EXPECT_EQ(RawCaller::Header(m, "Unsupported"), "100rel");
        if (std::string(k.expect) == "SIP/2.0 422")
            EXPECT_EQ(RawCaller::Header(m, "Min-SE"), "90");
    }
    // Garbage datagrams: no answer, no crash; the line still takes a call.
    test::RawUdp junk("127.0.0.1", 5099);
    // The first string is given its length because a zero byte would otherwise end it at once.
    for (const std::string g : {std::string("\x00\x01\x02", 3), std::string("INVITE"), std::string(3000, 'A'),
                                std::string("INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/UDP\r\n\r\n")})
        junk.SendTo(g, "127.0.0.1", 5060);
    SipLineEvent e;
    // This is the first look at the port's events, so a Ringing from any request since the start
    // would show up here, not just one caused by the garbage.
    EXPECT_FALSE(lines.Next(1, &e, 200ms)) << "something rang";
    RawCaller good("127.0.0.1", 5098, 40100);
    good.Send(good.Invite());
    EXPECT_TRUE(good.WaitFor("SIP/2.0 180"));
    EXPECT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing));
}

// With symmetric RTP off (sip.symmetric_rtp = no), only the SDP's address
// and port.
TEST(SipAgent, OnlyTheNegotiatedPeersRtpReachesTheLine)
{
    NEED_PRIVATE_NETWORK();
    SipLineSettings strict = ListenOn(5060);
    std::string err;
    ASSERT_TRUE(SetSipLineKey("symmetric_rtp", "no", &strict, &err)) << err;
    Lines lines({strict});
    ASSERT_TRUE(lines.Start());
    RawCaller caller("127.0.0.1", 5070, 40000);
    caller.Send(caller.Invite());
    SipLineEvent e;
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &e));
    lines.agent->Answer(1, e.call);
    std::string m;
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    caller.Send(caller.Ack());
    const int linePort = SdpPort(RawCaller::Body(m));
    auto media = lines.WaitMedia(1);
    ASSERT_TRUE(media);
    MediaEnd end;
    end.Attach(media);
    // A flood from another address and from another port of the caller's host.
    test::RawUdp other("127.0.0.3", 40000), otherPort("127.0.0.1", 40050);
    SendTone(other, linePort, 200);
    SendTone(otherPort, linePort, 200);
    std::this_thread::sleep_for(100ms);
    std::vector<std::int16_t> in(kFrameSamples);
    double energy = 0;
    for (int i = 0; i < 20; ++i) {
        end.Receive(in.data());
        for (auto s : in)
            energy += double(s) * s;
    }
    EXPECT_EQ(energy, 0.0);
    EXPECT_EQ(media->receivedPackets.load(), 0u);
    EXPECT_EQ(media->refusedPackets.load(), 400u);
    // The peer's own stream is taken.
    SendTone(caller.rtp, linePort, 10);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(media->receivedPackets.load(), 10u);
    // RTCP reports the stream to the caller's RTCP port (RTP port + 1).
    test::RawUdp rtcp("127.0.0.1", 40001);
    std::vector<std::uint8_t> d;
    ASSERT_TRUE(rtcp.Receive(&d, 6000)) << "no RTCP within 6 s";
    EXPECT_TRUE(IsRtcp(d));
}

// Symmetric RTP (the default): a caller whose audio comes from another
// port of its host than its SDP says (a media port of its own, a NAT) is
// heard; the first such packet latches the call, which then sends there
// too; the SDP's own port and every other host stay refused afterwards.
TEST(SipAgent, SymmetricRtpLatchesTheFirstRtpOfTheCallersHost)
{
    NEED_PRIVATE_NETWORK();
    Lines lines({ListenOn(5060)});
    ASSERT_TRUE(lines.Start());
    RawCaller caller("127.0.0.1", 5070, 40000);
    caller.Send(caller.Invite());
    SipLineEvent e;
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &e));
    lines.agent->Answer(1, e.call);
    std::string m;
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    caller.Send(caller.Ack());
    const int linePort = SdpPort(RawCaller::Body(m));
    auto media = lines.WaitMedia(1);
    ASSERT_TRUE(media);
    test::RawUdp other("127.0.0.3", 40060), ownPort("127.0.0.1", 40060);
    SendTone(other, linePort, 50);  // another host: refused, latches nothing
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(media->receivedPackets.load(), 0u);
    EXPECT_EQ(media->refusedPackets.load(), 50u);
    SendTone(ownPort, linePort, 20);  // the caller's host, another port: latched
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(media->receivedPackets.load(), 20u);
    SendTone(caller.rtp, linePort, 10, 300);  // the SDP's port, now that the call is latched elsewhere
    SendTone(other, linePort, 10, 400);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(media->receivedPackets.load(), 20u);
    EXPECT_EQ(media->refusedPackets.load(), 70u);
    // The line's audio goes where the caller's comes from.
    MediaEnd end;
    end.Attach(media);
    std::vector<std::int16_t> out(kFrameSamples, 1000), in(kFrameSamples);
    std::vector<std::uint8_t> d;
    bool heard = false;
    for (int i = 0; i < 50 && !heard; ++i) {
        end.Receive(in.data());  // takes the stream's peer, as every frame does
        end.Send(out.data());
        heard = ownPort.Receive(&d, 20);
    }
    EXPECT_TRUE(heard) << "no RTP to the latched port";
    caller.Send(caller.Bye());
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200"));
}

// The caller's INVITE rung on line 1, answered and acknowledged; *linePort:
// the line's RTP port from the answer.
void AnswerOnLine1(Lines& lines, RawCaller& caller, int* linePort)
{
    caller.Send(caller.Invite());
    SipLineEvent e;
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &e));
    lines.agent->Answer(1, e.call);
    std::string m;
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    caller.Send(caller.Ack());
    *linePort = SdpPort(RawCaller::Body(m));
}

// Waits (up to 2 s) until the media thread has taken the call's socket over.
bool MediaThreadReads(const MediaStream& media)
{
    for (int i = 0; i < 1000 && media.reader.load() != MediaStream::kMediaThreadReads; ++i)
        std::this_thread::sleep_for(2ms);
    return media.reader.load() == MediaStream::kMediaThreadReads;
}

// Line 1's call answered, and its media end, reading the socket itself,
// handed the socket over by the first datagram (sequence 100, timestamp
// 5000).
struct MediaThreadCall {
    MediaThreadCall() : lines({ListenOn(5060)}), caller("127.0.0.1", 5070, 40000) {}
    void Start()
    {
        ASSERT_TRUE(lines.Start());
        ASSERT_NO_FATAL_FAILURE(AnswerOnLine1(lines, caller, &linePort));
        media = lines.WaitMedia(1);
        ASSERT_TRUE(media);
        end.Attach(media);
        SendTone(caller.rtp, linePort, 1, 100, 5000);
        ASSERT_TRUE(MediaThreadReads(*media));
    }
    Lines lines;
    RawCaller caller;
    int linePort = 0;
    std::shared_ptr<MediaStream> media;
    MediaEnd end{true};
};

// The port's line reads its call's RTP itself, on the media thread: once
// its media end asks, the SIP thread leaves the datagrams in the socket and
// the media end takes them in its frame, from the peer only, and RTCP still
// reports the stream.
TEST(SipAgent, AMediaEndThatReadsTheSocketTakesTheCallsRtpOverFromTheSipThread)
{
    NEED_PRIVATE_NETWORK();
    MediaThreadCall call;
    ASSERT_NO_FATAL_FAILURE(call.Start());
    auto& [lines, caller, linePort, media, end] = call;
    SendTone(caller.rtp, linePort, 9, 101, 5160);
    test::RawUdp other("127.0.0.3", 40000);
    SendTone(other, linePort, 5, 500, 90000);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(media->receivedPackets.load(), 0u) << "the SIP thread read the socket after the hand-over";
    std::vector<std::int16_t> in(kFrameSamples);
    double energy = 0;
    for (int i = 0; i < 12; ++i) {
        end.Receive(in.data());
        for (auto s : in)
            energy += double(s) * s;
    }
    EXPECT_EQ(media->receivedPackets.load(), 10u);
    EXPECT_EQ(media->refusedPackets.load(), 5u);
    EXPECT_GT(energy, 1e9);
    // RTCP (from the SIP thread) reports the stream the media thread read.
    test::RawUdp rtcp("127.0.0.1", 40001);
    std::vector<std::uint8_t> d;
    ASSERT_TRUE(rtcp.Receive(&d, 6000)) << "no RTCP within 6 s";
    ASSERT_TRUE(IsRtcp(d));
    const std::size_t block = d[1] == 201 ? 8 : 28; // after an RR's or an SR's sender part
    ASSERT_GE(d.size(), block + 12);
    auto get32 = [&](std::size_t at) {
        return std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 | std::uint32_t(d[at + 2]) << 8 | d[at + 3];
    };
    EXPECT_EQ(get32(block), 0x1234u);
    EXPECT_EQ(get32(block + 8), 109u); // highest sequence: 100 + 9
    EXPECT_EQ(get32(block + 4) & 0xFFFFFF, 0u); // none lost
}

// The caller's last words before its BYE: the media thread had not read
// them yet when the SIP thread ended the stream; they are still played out,
// in full, and then the media end has nothing more to give.
TEST(SipAgent, WhatTheCallerSentBeforeItsByeIsPlayedOutAfterTheEnd)
{
    NEED_PRIVATE_NETWORK();
    MediaThreadCall call;
    ASSERT_NO_FATAL_FAILURE(call.Start());
    auto& [lines, caller, linePort, media, end] = call;
    std::vector<std::int16_t> in(kFrameSamples);
    end.Receive(in.data(), 0);
    // Five more frames, then the hang-up, all before the next frame.
    SendTone(caller.rtp, linePort, 5, 101, 5160);
    caller.Send(caller.Bye());
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200"));
    auto ended = [&] {
        std::lock_guard lk(media->mu);
        return media->ended;
    };
    for (int i = 0; i < 1000 && !ended(); ++i)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(ended());
    int frames = 0, loud = 0;
    for (std::int64_t f = 1; f < 40 && end.MoreToPlay(); ++f, ++frames) {
        end.Receive(in.data(), f);
        loud += *std::max_element(in.begin(), in.end()) > 4000;
    }
    EXPECT_EQ(media->receivedPackets.load(), 6u);
    EXPECT_EQ(loud, 6) << "frames of the caller's tone played";
    EXPECT_LT(frames, 40) << "the media end kept playing after the stream's end";
    EXPECT_FALSE(end.MoreToPlay());
}

// Symmetric RTP when the media thread reads the socket: it latches the
// first RTP of the caller's host as the SIP thread would, sends there, and
// RTCP follows the latch.
TEST(SipAgent, AMediaEndThatReadsTheSocketLatchesSymmetricRtp)
{
    NEED_PRIVATE_NETWORK();
    Lines lines({ListenOn(5060)});
    ASSERT_TRUE(lines.Start());
    RawCaller caller("127.0.0.1", 5070, 40000);
    int linePort = 0;
    ASSERT_NO_FATAL_FAILURE(AnswerOnLine1(lines, caller, &linePort));
    auto media = lines.WaitMedia(1);
    ASSERT_TRUE(media);
    MediaEnd end(true);
    end.Attach(media);
    test::RawUdp other("127.0.0.3", 40060), ownPort("127.0.0.1", 40060), ownRtcp("127.0.0.1", 40061);
    SendTone(other, linePort, 1, 50, 1000); // hands the socket over (and is refused)
    ASSERT_TRUE(MediaThreadReads(*media));
    std::vector<std::int16_t> in(kFrameSamples), out(kFrameSamples, 1000);
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            end.Receive(in.data());
            end.Send(out.data());
        }
    };
    SendTone(other, linePort, 9, 51, 1160); // another host: refused, latches nothing
    std::this_thread::sleep_for(20ms);
    frames(2);
    EXPECT_EQ(media->receivedPackets.load(), 0u);
    EXPECT_EQ(media->refusedPackets.load(), 10u);
    SendTone(ownPort, linePort, 20); // the caller's host, another port: latched
    std::this_thread::sleep_for(20ms);
    frames(2);
    EXPECT_EQ(media->receivedPackets.load(), 20u);
    SendTone(caller.rtp, linePort, 10, 300); // the SDP's port, now that the call is latched elsewhere
    std::this_thread::sleep_for(20ms);
    frames(2);
    EXPECT_EQ(media->receivedPackets.load(), 20u);
    EXPECT_EQ(media->refusedPackets.load(), 20u);
    std::vector<std::uint8_t> d;
    bool heard = false;
    for (int i = 0; i < 50 && !heard; ++i) {
        frames(1);
        heard = ownPort.Receive(&d, 20);
    }
    EXPECT_TRUE(heard) << "no RTP to the latched port";
    ASSERT_TRUE(ownRtcp.Receive(&d, 6000)) << "no RTCP to the latched port's RTCP port within 6 s";
    EXPECT_TRUE(IsRtcp(d));
    caller.Send(caller.Bye());
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200"));
}

// Timing is the point here. The session lasts 2 s, the refresh at about 1.5 s starts a new 2 s,
// and the wait that follows goes to about 2.5 s, past the first end but before the second at about
// 3.5 s.
TEST(SipAgent, SessionTimerRefreshedByTheCallerAndEndedWhenItLapses)
{
    NEED_PRIVATE_NETWORK();
    SipLineSettings s = ListenOn(5060);
    s.minSessionExpiresS = 1; // seconds here, so that the test is quick (norvak.conf keeps RFC 4028's 90)
    Lines lines({s});
    ASSERT_TRUE(lines.Start());
    RawCaller caller("127.0.0.1", 5070, 40000);
    caller.Send(caller.Invite("Supported: timer\r\nSession-Expires: 2;refresher=uac\r\n"));
    SipLineEvent e;
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &e));
    lines.agent->Answer(1, e.call);
    std::string m;
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    EXPECT_EQ(RawCaller::Header(m, "Session-Expires"), "2;refresher=uac");
    caller.Send(caller.Ack());
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Connected));
    // A refresh (re-INVITE) after 1.5 s keeps the call past the first 2 s.
    std::this_thread::sleep_for(1500ms);
    caller.Send(caller.ReInvite(RawCaller::Offer("127.0.0.1", 40000, "0")));
    ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
    caller.Send(caller.Ack());
    // Anything within this second would mean that the re-INVITE did not restart the timer.
    EXPECT_FALSE(lines.Next(1, &e, 1000ms)) << "ended although refreshed";
    // No refresh: the session lapses, the line sends BYE and the far end is gone.
    ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::FarEndGone, &e));
    // The same event kind reports a caller's BYE, so the text is what tells a lapsed session from
    // a hang-up.
    EXPECT_EQ(e.text, "session expired");
    ASSERT_TRUE(caller.WaitFor("BYE sip:", &m));
    caller.Reply200(m);
}

TEST(SipAgent, StoppingSendsEveryConnectedCallItsBye)
{
    NEED_PRIVATE_NETWORK();
    Lines lines({ListenOn(5060), ListenOn(5060), ListenOn(5060)});
    ASSERT_TRUE(lines.Start());
    std::vector<std::unique_ptr<RawCaller>> callers;
    for (int i = 0; i < 3; ++i) {
        callers.push_back(std::make_unique<RawCaller>("127.0.0.1", 5070 + i, 40000 + 2 * i));
        RawCaller& c = *callers.back();
        c.Send(c.Invite());
        SipLineEvent e;
        ASSERT_TRUE(lines.Expect(i + 1, SipLineEvent::Kind::Ringing, &e));
        if (i < 2) { // two answered, the third still rings
            lines.agent->Answer(i + 1, e.call);
            ASSERT_TRUE(c.WaitFor("SIP/2.0 200"));
            c.Send(c.Ack());
            ASSERT_TRUE(lines.Expect(i + 1, SipLineEvent::Kind::Connected));
        }
    }
    std::thread stop([&] { lines.agent->Stop(); });
    std::string m;
    EXPECT_TRUE(callers[0]->WaitFor("BYE sip:", &m));
    // While it stops (its BYEs not answered yet), OPTIONS say so: 503 with
    // Retry-After, so that a proxy that probes sends no more calls.
    test::RawUdp probe("127.0.0.1", 5090);
    probe.SendTo("OPTIONS sip:line@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bKstop\r\n"
                 "From: <sip:proxy@127.0.0.1>;tag=s1\r\nTo: <sip:line@127.0.0.1>\r\nCall-ID: stop1\r\n"
                 "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                 "127.0.0.1", 5060);
    std::vector<std::uint8_t> d;
    ASSERT_TRUE(probe.Receive(&d, 3000));
    const std::string stopping(d.begin(), d.end());
    EXPECT_EQ(RawCaller::Status(stopping), 503) << stopping;
    EXPECT_EQ(RawCaller::Header(stopping, "Retry-After"), "10") << stopping;
    callers[0]->Reply200(m);
    EXPECT_TRUE(callers[1]->WaitFor("BYE sip:", &m)) << "call 1";
    callers[1]->Reply200(m);
    EXPECT_TRUE(callers[2]->WaitFor("SIP/2.0 480", &m));
    callers[2]->Send(callers[2]->Ack());
    stop.join();
}

// One line and 300 calls in a burst: a single caller may ring, and the others must be told busy
// instead of being left without an answer.
TEST(SipAgent, ManyInvitesAtOnceAreAnsweredAndOneRings)
{
    NEED_PRIVATE_NETWORK();
    Lines lines({ListenOn(5060)});
    ASSERT_TRUE(lines.Start());
    RawCaller flood("127.0.0.1", 5070, 40000);
    for (int i = 0; i < 300; ++i) {
        // A new Call-ID makes each INVITE a call of its own and not a repeat of the one before.
        flood.callId = "flood" + std::to_string(i);
        flood.Send(flood.Invite());
    }
    int ringing = 0, busy = 0;
    std::string m;
    // Reads until a whole second passes without a response. Statuses other than 180 and 486 are
    // read and not counted.
    while (flood.WaitFor("SIP/2.0", &m, 1000)) {
        const int s = RawCaller::Status(m);
        ringing += s == 180;
        busy += s == 486;
    }
    EXPECT_EQ(ringing, 1);
    // One INVITE rings, which leaves 299 to be refused, so up to 9 of those may go missing.
    EXPECT_GE(busy, 290); // UDP on loopback may drop a few under the burst
    SipLineEvent e;
    EXPECT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &e));
    // The port must see one call as well; the count above covers only what the caller was told.
    EXPECT_FALSE(lines.Next(1, &e, 100ms));
}

// A caller over UDP sends its INVITE again when no answer reached it in
// time (RFC 3261 17.1.1.2: the same request, same branch). However late
// it comes - while the line rings, after the 200 OK the caller has not
// seen yet, after its ACK - it is the same call: no second line rings.
TEST(SipAgent, AnInviteSentAgainIsTheSameCallOnOneLine)
{
    NEED_PRIVATE_NETWORK();
    enum class When { Ringing, Answered, Acknowledged };
    for (When when : {When::Ringing, When::Answered, When::Acknowledged}) {
        SCOPED_TRACE(when == When::Ringing ? "while ringing" : when == When::Answered ? "after the 200 OK" : "after the ACK");
        Lines lines({ListenOn(5060), ListenOn(5060)});
        ASSERT_TRUE(lines.Start());
        RawCaller caller("127.0.0.1", 5070, 40000);
        const std::string invite = caller.Invite();
        caller.Send(invite);
        ASSERT_TRUE(caller.WaitFor("SIP/2.0 180"));
        SipLineEvent e;
        ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Ringing, &e));
        if (when == When::Ringing)
            caller.Send(invite);
        lines.agent->Answer(1, e.call);
        std::string m;
        ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
        if (when == When::Answered)
            caller.Send(invite);
        caller.Send(caller.Ack());
        ASSERT_TRUE(lines.Expect(1, SipLineEvent::Kind::Connected));
        if (when == When::Acknowledged)
            caller.Send(invite);
        EXPECT_FALSE(lines.Next(2, &e, 500ms)) << "a second line rang: event " << static_cast<int>(e.kind);
        EXPECT_FALSE(lines.Next(1, &e, 100ms)) << "the line's call changed: event " << static_cast<int>(e.kind);
        // The call is whole: the caller's BYE ends it on its line.
        caller.Send(caller.Bye());
        ASSERT_TRUE(caller.WaitFor("SIP/2.0 200", &m));
        EXPECT_TRUE(lines.Expect(1, SipLineEvent::Kind::FarEndGone));
    }
}

// Connects to 127.0.0.1:port over TCP and resets the connection (RST).
void ResetTcpConnection(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::this_thread::sleep_for(2ms); // accepted by then
        const linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
}

TEST(SipAgent, LibresOwnMessagesReachStandardErrorPrefixedPlainAndBounded)
{
    NEED_PRIVATE_NETWORK();
    // A child with an agent that logs to its standard error, a pipe here:
    // undecodable datagrams (libre would print each itself, unprefixed) and
    // TCP connections reset by the peer (a warning of libre's, in colour).
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(p[1], STDERR_FILENO);
        ::close(p[0]);
        ::close(p[1]);
        SipAgent agent({{std::make_shared<SipLink>(1), ListenOn(5060)}});
        std::string err;
        if (!agent.Start(&err))
            ::_exit(2);
        std::this_thread::sleep_for(100ms);
        test::RawUdp junk("127.0.0.1", 5099);
        for (int i = 0; i < 300; ++i)
            junk.SendTo("NOT SIP \x1b[31m" + std::to_string(i), "127.0.0.1", 5060);
        for (int i = 0; i < 100; ++i)
            ResetTcpConnection(5060);
        std::this_thread::sleep_for(300ms);
        agent.Stop();
        ::_exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    int lines = 0, undecodable = 0, notShown = 0;
    for (std::size_t at = 0; at < out.size();) {
        const auto end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        ++lines;
        EXPECT_EQ(line.rfind("norvak: SIP ", 0), 0u) << line;
        undecodable += line.find("undecodable SIP datagram from 127.0.0.1:5099") != std::string::npos;
        notShown += line.find("more messages not shown") != std::string::npos;
    }
    EXPECT_GE(undecodable, 1) << out;
    EXPECT_EQ(notShown, 1) << out;
    EXPECT_LE(lines, 13) << out; // the line's status, ten notes, the count of the rest
}

// The soft limit of descriptors set for one test, and put back after it.
struct DescriptorLimit {
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit r = saved;
        ok = saved.rlim_max >= soft;
        r.rlim_cur = soft;
        ok = ok && ::setrlimit(RLIMIT_NOFILE, &r) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
    bool ok = false;
};

int OpenDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 65536; ++fd)
        n += ::fcntl(fd, F_GETFD) != -1;
    return n;
}

// The TCP connections accepted on 127.0.0.1:port in this process: all, and
// from one address.
std::pair<int, int> AcceptedTcp(int port, const std::string& from)
{
    int all = 0, one = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        int type = 0, accepting = 0;
        socklen_t tl = sizeof type, al = sizeof accepting;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &al) != 0 || accepting ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        ++all;
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
        one += from == buf;
    }
    return {all, one};
}

// A child that holds idle TCP connections to 127.0.0.1:port: `spread`
// from as many addresses (127.1.x.y), `fromOne` from 127.0.0.9.  It starts
// connecting when told, says how many it made, and keeps them until the
// end of the test.
struct IdleTcpFlood {
    IdleTcpFlood(int port, int spread, int fromOne)
    {
        int go[2], done[2];
        if (::pipe(go) != 0 || ::pipe(done) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            ::close(done[0]);
            char c;
            if (::read(go[0], &c, 1) != 1)
                ::_exit(1);
            int made = 0;
            for (int i = 0; i < spread + fromOne; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = i < spread ? htonl(0x7F010000u | ((i / 250) << 8) | (i % 250 + 1))
                                               : htonl(0x7F000009u);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<std::uint16_t>(port));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
                    ++made;
            }
            if (::write(done[1], &made, sizeof made) != sizeof made)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(go[0]);
        ::close(done[1]);
        goFd = go[1];
        doneFd = done[0];
    }
    // Starts the connections; how many were made.
    int Run()
    {
        int made = -1;
        if (::write(goFd, "g", 1) != 1 || ::read(doneFd, &made, sizeof made) != sizeof made)
            return -1;
        return made;
    }
    ~IdleTcpFlood()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(goFd);
        ::close(doneFd);
    }
    pid_t pid = -1;
    int goFd = -1, doneFd = -1;
};

// An answered call whose audio reaches the line (the count of packets it
// received), or 503 (-1); 0: answered deaf.
int CallAndSendAudio(Lines& lines, int callerSipPort, int callerRtpPort)
{
    RawCaller caller("127.0.0.1", callerSipPort, callerRtpPort);
    caller.Send(caller.Invite());
    std::string m;
    if (!caller.WaitFor("SIP/2.0 ", &m, 5000))
        return -2;
    if (RawCaller::Status(m) == 100 && !caller.WaitFor("SIP/2.0 ", &m, 5000))
        return -2;
    if (RawCaller::Status(m) == 503)
        return -1;
    SipLineEvent e;
    if (RawCaller::Status(m) != 180 || !lines.Expect(1, SipLineEvent::Kind::Ringing, &e))
        return -3;
    lines.agent->Answer(1, e.call);
    if (!caller.WaitFor("SIP/2.0 200", &m, 5000))
        return -4;
    caller.Send(caller.Ack());
    auto media = lines.WaitMedia(1);
    if (!media)
        return -5;
    SendTone(caller.rtp, SdpPort(RawCaller::Body(m)), 20);
    for (int i = 0; i < 100 && media->receivedPackets.load() < 20; ++i)
        std::this_thread::sleep_for(10ms);
    const int got = static_cast<int>(media->receivedPackets.load());
    caller.Send(caller.Bye());
    caller.WaitFor("SIP/2.0 200", &m);
    lines.agent->HangUp(1, e.call);
    return got;
}

TEST(SipAgent, ACallAfterAThousandIdleTcpConnectionsIsHeardAndTheConnectionsAreBounded)
{
    NEED_PRIVATE_NETWORK();
    DescriptorLimit limit(4096); // a known limit: 512 kept for the program, 896 TCP connections at most
    if (!limit.ok)
        GTEST_SKIP() << "cannot set the descriptor limit to 4096";
    IdleTcpFlood flood(5060, 1000, 100); // 1,000 peers with one each, one peer with 100
    Lines lines({ListenOn(5060)});
    ASSERT_TRUE(lines.Start());
    ASSERT_EQ(flood.Run(), 1100);
    // The agent has taken them all in (and closed the surplus) once the
    // count stays the same for half a second.
    std::pair<int, int> held{-1, -1};
    for (int i = 0, same = 0; i < 300 && same < 5; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto now = AcceptedTcp(5060, "127.0.0.9");
        same = now == held ? same + 1 : 0;
        held = now;
    }
    EXPECT_LE(held.first, 896);
    EXPECT_LE(held.second, 32);
    EXPECT_LE(OpenDescriptors(), 4096 - 512);
    // The figure: the call after them is answered and heard (or refused
    // with 503), never answered deaf.
    EXPECT_EQ(CallAndSendAudio(lines, 5070, 40000), 20);
    EXPECT_NE(lines.Log().find("idle connections closed"), std::string::npos) << lines.Log();
}

TEST(SipAgent, CallsAndTcpClientsAreRefusedBeforeTheProgramsReserveOfDescriptors)
{
    NEED_PRIVATE_NETWORK();
    DescriptorLimit limit(512); // 64 kept for the program
    if (!limit.ok)
        GTEST_SKIP() << "cannot set the descriptor limit to 512";
    Lines lines({ListenOn(5060)});
    ASSERT_TRUE(lines.Start());
    // The rest of the program takes all but the reserve and one more.
    RawCaller caller("127.0.0.1", 5070, 40000);
    std::vector<int> taken;
    for (int n = OpenDescriptors(); n < 512 - 64 - 1; ++n) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        taken.push_back(fd);
    }
    caller.Send(caller.Invite());
    std::string m;
    EXPECT_TRUE(caller.WaitFor("SIP/2.0 503", &m)) << m;
    // A TCP client is refused too (closed at once, before libre takes a
    // descriptor for it).
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5060);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 3000), 1) << "the connection was kept";
        char c;
        EXPECT_LE(::read(fd, &c, 1), 0);
        ::close(fd);
    }
    // The reserve is still there for the program.
    for (int i = 0; i < 60; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << i;
        ::close(fd);
    }
    const std::string log = lines.Log();
    EXPECT_NE(log.find("line 1: call refused (503): "), std::string::npos) << log;
    EXPECT_NE(log.find("kept for the program"), std::string::npos) << log;
    EXPECT_NE(log.find("TCP connection from 127.0.0.1:"), std::string::npos) << log;
    // Descriptors back: calls are taken again.
    for (int fd : taken)
        ::close(fd);
    caller.callId += "-2";
    caller.Send(caller.Invite());
    EXPECT_TRUE(caller.WaitFor("SIP/2.0 180", &m)) << m;
}

struct TempFile {
    std::string path;
    // The mode is set with fchmod on the open file, so the umask does not alter it, and the
    // content can be written even when the file ends up read-only.
    explicit TempFile(const std::string& content, mode_t mode)
    {
        // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
        // X characters.
        char tmpl[] = "/tmp/pelmora-pw-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        path = tmpl;
        ::write(fd, content.data(), content.size());
        ::fchmod(fd, mode);
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

// Accepted are files that only the owner can read, 0600 or 0400, and only their first line counts.
// Refused are those that the group or others can read, an empty one, a symbolic link, a missing
// path and a directory.
TEST(SipSettings, PasswordFileMustBeTheUsersOwnAndPrivate)
{
    TempFile good("s3cret\nignored\n", 0600), readonly("r0\n", 0400), open("pw\n", 0644), group("pw\n", 0640),
        empty("", 0600);
    std::string pw, err;
    EXPECT_TRUE(ReadPasswordFile(good.path, &pw, &err)) << err;
    EXPECT_EQ(pw, "s3cret");
    EXPECT_TRUE(ReadPasswordFile(readonly.path, &pw, &err)) << err;
    for (const auto* f : {&open, &group, &empty}) {
        // Cleared so that a message from the round before cannot satisfy the checks below.
        err.clear();
        EXPECT_FALSE(ReadPasswordFile(f->path, &pw, &err)) << f->path;
        EXPECT_NE(err.find(f->path), std::string::npos);
        // The content must not leak into the message. The line break belongs to the search, as the
        // file's name, which does appear there, contains "pw" too.
        EXPECT_EQ(err.find("pw\n"), std::string::npos);
    }
    const std::string link = good.path + ".link";
    // The target is the file accepted above, so the refusal can only come from the link itself.
    ASSERT_EQ(::symlink(good.path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(ReadPasswordFile(link, &pw, &err));
    EXPECT_NE(err.find("symbolic link"), std::string::npos);
    ::unlink(link.c_str());
    EXPECT_FALSE(ReadPasswordFile("/nonexistent/pw", &pw, &err));
    EXPECT_FALSE(ReadPasswordFile("/tmp", &pw, &err));
}

// A bad password file must not keep the other lines from working: the agent starts, and just this
// line reports itself unusable. The reason appears in Usable and in the log, and the password in
// neither.
TEST(SipAgent, ARegisteredLineWhosePasswordFileIsNotPrivateIsUnusableAndSaysWhy)
{
    NEED_PRIVATE_NETWORK();
    TempFile open("secret-in-the-open\n", 0644);
    SipLineSettings s;
    std::string err;
    // Port 0 in listen leaves the choice of port to the system.
    for (auto [k, v] : {std::pair{"mode", "register"}, std::pair{"registrar", "127.0.0.1:5062"},
                        std::pair{"user", "1001"}, std::pair{"listen", "127.0.0.1:0"}, std::pair{"transport", "udp"}})
        ASSERT_TRUE(SetSipLineKey(k, v, &s, &err)) << err;
    // Set straight in the struct, which leaves the file's mode to be found out when the agent
    // starts.
    s.passwordFile = open.path;
    Lines lines({s});
    ASSERT_TRUE(lines.Start()); // the library starts; the line does not register
    std::string why;
    EXPECT_FALSE(lines.links[0]->Usable(&why));
    EXPECT_NE(why.find("readable or writable by others"), std::string::npos) << why;
    EXPECT_EQ(why.find("secret-in-the-open"), std::string::npos);
    const std::string log = lines.Log();
    EXPECT_NE(log.find("line 1: not registered: password file"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-in-the-open"), std::string::npos);
    SipLineEvent e;
    // Next sets events about usability aside, so this checks that no call event came.
    EXPECT_FALSE(lines.Next(1, &e, 100ms)) << "something happened on the line";
}

// A registrar of raw datagrams on 127.0.0.1:5062: answers each REGISTER
// with the next answer of its script (the last one repeats) and counts the
// REGISTERs, and those with credentials.
struct ScriptedRegistrar {
    explicit ScriptedRegistrar(std::vector<std::string> answers) : script(std::move(answers)) {}

    void Serve(std::chrono::milliseconds forTime)
    {
        const auto until = std::chrono::steady_clock::now() + forTime;
        std::vector<std::uint8_t> d;
        std::string from;
        int fromPort = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (!sock.Receive(&d, 20, &from, &fromPort))
                continue;
            const std::string req(d.begin(), d.end());
            if (req.rfind("REGISTER ", 0) != 0)
                continue;
            withCredentials += !RawCaller::Header(req, "Authorization").empty();
            const std::string& a = script[std::min<std::size_t>(registers, script.size() - 1)];
            ++registers;
            std::string m = a == "200" ? "SIP/2.0 200 OK\r\n" : "SIP/2.0 401 Unauthorized\r\n";
            for (const char* h : {"Via", "From", "Call-ID", "CSeq"})
                m += std::string(h) + ": " + RawCaller::Header(req, h) + "\r\n";
            m += "To: " + RawCaller::Header(req, "To") + ";tag=reg1\r\n";
            if (a == "200")
                m += "Contact: " + RawCaller::Header(req, "Contact") + "\r\nExpires: 600\r\n";
            else
                m += "WWW-Authenticate: Digest realm=\"pelmora.test\", nonce=\"n" + std::to_string(registers) +
                     "\", qop=\"auth\"" + (a == "401 stale" ? ", stale=true" : "") + "\r\n";
            m += "Content-Length: 0\r\n\r\n";
            sock.SendTo(m, from, fromPort);
        }
    }

    test::RawUdp sock{"127.0.0.1", 5062};
    std::vector<std::string> script;
    int registers = 0;
    int withCredentials = 0;
};

SipLineSettings RegisterAt5062(const std::string& passwordFile)
{
    SipLineSettings s;
    std::string err;
    for (auto [k, v] : {std::pair{"mode", "register"}, std::pair{"registrar", "127.0.0.1:5062"},
                        std::pair{"user", "1001"}, std::pair{"listen", "127.0.0.1:0"}, std::pair{"transport", "udp"}})
        EXPECT_TRUE(SetSipLineKey(k, v, &s, &err)) << err;
    s.passwordFile = passwordFile;
    return s;
}

TEST(SipAgent, EachChallengeIsAnsweredOnceWithCredentialsAndAgainOnlyForAStaleNonce)
{
    NEED_PRIVATE_NETWORK();
    TempFile pw("wrong-or-right\n", 0600);
    struct Case {
        const char* what;
        std::vector<std::string> answers;
        int registers;       // in the attempt
        int withCredentials;
        bool registered;
    } cases[] = {
        {"refused credentials", {"401"}, 2, 1, false},
        {"refused credentials after a stale nonce", {"401", "401 stale", "401"}, 3, 2, false},
        {"accepted credentials", {"401", "200"}, 2, 1, true},
        {"accepted after a stale nonce", {"401", "401 stale", "200"}, 3, 2, true},
    };
    for (const auto& c : cases) {
        ScriptedRegistrar registrar(c.answers);
        ASSERT_TRUE(registrar.sock.Ok());
        Lines lines({RegisterAt5062(pw.path)}); // the next attempt only after 30 s
        ASSERT_TRUE(lines.Start());
        registrar.Serve(1000ms);
        EXPECT_EQ(registrar.registers, c.registers) << c.what;
        EXPECT_EQ(registrar.withCredentials, c.withCredentials) << c.what;
        std::string why;
        EXPECT_EQ(lines.links[0]->Usable(&why), c.registered) << c.what << ": " << why;
        if (!c.registered)
            EXPECT_NE(why.find("401 Unauthorized (authentication failed"), std::string::npos) << c.what << ": " << why;
        lines.agent->Stop();
    }
}

TEST(SipAgent, APasswordFileMadePrivateAfterItWasRefusedIsReadAtTheNextAttempt)
{
    NEED_PRIVATE_NETWORK();
    TempFile pw("s3cret\n", 0644);
    ScriptedRegistrar registrar({"401", "200"});
    ASSERT_TRUE(registrar.sock.Ok());
    SipLineSettings s = RegisterAt5062(pw.path);
    s.registerRetryS = 1; // seconds here, so that the test is quick (30 s by default)
    Lines lines({s});
    ASSERT_TRUE(lines.Start());
    std::string why;
    EXPECT_FALSE(lines.links[0]->Usable(&why));
    EXPECT_NE(why.find("readable or writable by others"), std::string::npos) << why;
    EXPECT_NE(why.find("next attempt in 1 s"), std::string::npos) << why;
    ASSERT_EQ(::chmod(pw.path.c_str(), 0600), 0);
    for (int i = 0; i < 40 && !lines.links[0]->Usable(nullptr); ++i)
        registrar.Serve(100ms);
    EXPECT_TRUE(lines.links[0]->Usable(&why)) << why;
    EXPECT_EQ(registrar.registers, 2);
    EXPECT_NE(lines.Log().find("line 1: registered at 127.0.0.1:5062 as 1001"), std::string::npos) << lines.Log();
}

// Checks three layers in turn: single keys, the matching of addresses against ranges, and the
// rules for a complete line.
TEST(SipSettings, KeysAreCheckedAndAllowListsMatch)
{
    SipLineSettings s;
    std::string err;
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    } cases[] = {
        {"mode", "listen", true},        {"mode", "dial", false},
        {"listen", "0.0.0.0:5062", true}, {"listen", "[::1]:5060", true},
        {"listen", "gateway:5060", false}, {"listen", "1.2.3.4:99999", false},
        {"transport", "tcp", true},      {"transport", "sctp", false},
        {"allow", "192.0.2.0/24, ::1", true}, {"allow", "192.0.2.0/33", false},
        {"registrar", "sip.example.net:5060", true}, {"registrar", "a b", false},
        {"user", "1001", true},          {"user", "a@b", false},
        {"password_file", "/etc/pw", true}, {"password_file", "pw", false},
        {"rtp_ports", "20000-20100", true}, {"rtp_ports", "20000-20001", false},
        {"register_expires_s", "30", false}, {"colour", "red", false},
    };
    // The cases share one settings object, so each key has to be judged by its own value and not
    // by what was set before. A name will do for the registrar but not for listen, which needs a
    // numeric address; a port of 99999 and an IPv4 prefix of 33 bits are out of range.
    for (const auto& c : cases)
        EXPECT_EQ(SetSipLineKey(c.key, c.value, &s, &err), c.ok) << c.key << " = " << c.value << ": " << err;
    std::vector<AddressRange> allow;
    // A range without a prefix length stands for that one address, so its direct neighbour is
    // refused below.
    for (const char* a : {"192.0.2.0/24", "10.1.2.3", "2001:db8::/32"}) {
        AddressRange r;
        ASSERT_TRUE(ParseAddressRange(a, &r));
        allow.push_back(r);
    }
    EXPECT_TRUE(AddressAllowed(allow, "192.0.2.200"));
    // An IPv4 address written in IPv6 form must match the IPv4 range.
    EXPECT_TRUE(AddressAllowed(allow, "::ffff:192.0.2.7"));
    EXPECT_TRUE(AddressAllowed(allow, "10.1.2.3"));
    EXPECT_FALSE(AddressAllowed(allow, "10.1.2.4"));
    // A prefix of 32 bits covers the first two groups, so the third may differ, while a change in
    // the second is refused.
    EXPECT_TRUE(AddressAllowed(allow, "2001:db8:1::5"));
    EXPECT_FALSE(AddressAllowed(allow, "2001:db9::5"));
    // An empty list admits nobody.
    EXPECT_FALSE(AddressAllowed({}, "127.0.0.1"));
    SipLineSettings reg;
    ASSERT_TRUE(SetSipLineKey("mode", "register", &reg, &err));
    // The mode alone is not enough: a registering line also has to say where and as whom.
    EXPECT_FALSE(CheckSipLine(reg, &err));
    // "any" is the address toward the registrar in register mode; a
    // listening line needs one of its own.
    SipLineSettings any;
    ASSERT_TRUE(SetSipLineKey("listen", "0.0.0.0:5060", &any, &err));
    EXPECT_FALSE(CheckSipLine(any, &err));
    EXPECT_NE(err.find("listen mode needs an address of this machine"), std::string::npos) << err;
    // The listen address stays the same; the change of mode and the keys it needs make the same
    // settings valid.
    for (auto [k, v] : {std::pair{"mode", "register"}, std::pair{"registrar", "192.0.2.7"}, std::pair{"user", "1001"},
                        std::pair{"password_file", "/x/pw"}})
        ASSERT_TRUE(SetSipLineKey(k, v, &any, &err)) << err;
    EXPECT_TRUE(CheckSipLine(any, &err)) << err;
}

} // namespace
} // namespace norvakctl::sip
