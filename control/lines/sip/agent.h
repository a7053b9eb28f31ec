// agent.h - the SIP user agent of a board's SIP lines, on a thread of its own.
//
// What it does:
//   Runs libre for every SIP line of the control: listens where the lines
//   listen (UDP and TCP), registers the lines that have an account, takes
//   incoming INVITEs (180 Ringing, 486 when no line of that address is free,
//   403 for peers not allowed, 400/483/415/420 for malformed requests,
//   488 for an offer without PCMU or PCMA), answers them when the port goes
//   off hook (200 OK with the SDP answer), ends them when it goes on hook
//   (BYE, or 480 before the answer), answers OPTIONS, INFO and re-INVITEs
//   (hold, new media address) without dropping the call, keeps session
//   timers when the caller asks for them, and carries the call's RTP and
//   RTCP.  What happens on a line (a call rings, the caller gave up, the
//   call is connected, the far end has gone, the line became usable or not)
//   is queued for the line's port as a SipLineEvent.  It leaves the program
//   a reserve of descriptors: a call is taken only when its audio sockets
//   can be had and watched (503 otherwise, never an answer without its
//   audio), and TCP connections are bounded (per peer and in all; the ones
//   idle longest are closed first).  A registration answers each challenge
//   once with the credentials (again only for a stale nonce) and reads the
//   password file at every attempt.  libre's own messages go to the log,
//   prefixed, plain and rate-limited.
//
// How it works:
//   Every libre object lives on the agent's thread.  Other threads reach it
//   only through libre's mqueue (Answer, HangUp, Stop) and through the
//   link's own queues, which the thread of the port takes with try_lock,
//   so the board's media thread never waits for the SIP thread.  RTP is
//   read on the SIP thread (only from the call's negotiated peer, only the
//   chosen payload type), decoded, and handed over in the link's inbound
//   queue, until the port's media end takes the socket over: the port's
//   line reads its call's RTP on the media thread, in the frame, straight
//   into its jitter buffer (MediaEnd, MediaStream::reader); the media thread
//   sends its own RTP straight from the shared socket.  The sockets close when the
//   last of the two threads lets go of the call's media.  libre keeps its
//   TCP connections to itself: they are found among the process's
//   descriptors (a duplicate of libre's listening descriptor says when one
//   arrives) and closed with shutdown(), which libre then completes.
#pragma once

#include "control/lines/sip/g711.h"
#include "control/lines/sip/jitterbuffer.h"
#include "control/lines/sip/settings.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvakctl::sip {

struct SipLineEvent {
    enum class Kind {
        Ringing,    // a call arrived (text: From's address; caller: who calls)
        GaveUp,     // the caller gave up before the answer (CANCEL)
        Connected,  // the answer was acknowledged (ACK)
        FarEndGone, // the caller hung up (BYE) or the session expired
        Usable,     // the line can take calls (text: how)
        Unusable,   // it cannot (text: why)
    } kind;
    std::uint64_t call = 0; // the call it is about (0: the line)
    std::string text;
    // Ringing: who calls, as the line shows it (InviteCaller: From's name and
    // user, or what a trusted peer asserts).
    std::string caller;
};

// One call's media, shared by the SIP thread and the port's media thread.
struct MediaStream {
    ~MediaStream();

    int rtpFd = -1;
    int rtcpFd = -1;
    int localPort = 0;

    // Under mu: where and how to send, set by the SIP thread.
    std::mutex mu;
    sockaddr_storage peer{};
    socklen_t peerLen = 0;
    bool sendAudio = false;
    G711Law law = G711Law::Ulaw;
    int payloadType = 0;
    std::uint64_t version = 0; // bumped at every change above
    bool ended = false;
    struct Packet {
        std::uint32_t timestamp;
        std::int64_t arrivalNs;
        std::vector<std::int16_t> samples;
    };
    std::deque<Packet> inbound; // bounded: kMaxInbound

    // Who reads the RTP socket.  The SIP thread, from the INVITE on, until
    // a media end that reads it itself (MediaEnd(true), the port's line)
    // asks for it: at the next datagram the SIP thread stops watching the
    // socket, leaves the datagram there and hands it over; from then on the
    // media thread reads it in its frame (recvmmsg, no queue in between).
    enum Reader : int { kSipThreadReads = 0, kMediaAsks = 1, kMediaThreadReads = 2 };
    std::atomic<int> reader{kSipThreadReads};
    int telephoneEventPt = -1; // under mu, with payloadType
    // Symmetric RTP (under mu): the first RTP of the codec from the
    // signalling peer's host, whatever its port, becomes peer; whichever
    // thread reads the socket latches it and sets latched.
    bool symmetric = false;
    sockaddr_storage signalPeer{};
    bool latched = false;

    // The stream received, for RTCP: written by the socket's reader (one at
    // a time, see reader), read by the SIP thread.
    struct Reception {
        std::atomic<bool> have{false};
        std::atomic<std::uint32_t> ssrc{0};
        std::atomic<std::uint32_t> received{0};
        std::atomic<std::uint32_t> cycles{0};
        std::atomic<std::uint16_t> baseSeq{0};
        std::atomic<std::uint16_t> maxSeq{0};
    } reception;

    // Counters for RTCP, written by the media thread.
    std::atomic<std::uint32_t> sentPackets{0};
    std::atomic<std::uint32_t> sentOctets{0};
    std::atomic<std::uint32_t> lastTimestamp{0};
    std::uint32_t ssrc = 0; // fixed at creation

    // For tests and the benchmark.
    std::atomic<std::uint64_t> receivedPackets{0}; // accepted from the peer
    std::atomic<std::uint64_t> refusedPackets{0};  // from another address or not the codec
};

// The shared state of one line: the agent's side and the port's side.
class SipLink {
public:
    explicit SipLink(int port) : port_(port) {}

    int Port() const { return port_; }

    // --- the port's side (any thread; never waits for the SIP thread) ---
    // Moves the waiting events into *out; false when there were none or
    // the queue was busy this time.
    bool TakeEvents(std::vector<SipLineEvent>* out);
    bool HasEvents() const { return pending_.load(std::memory_order_acquire); }
    // The call's media, once it has some (taken with try_lock).
    bool TakeMedia(std::shared_ptr<MediaStream>* out);
    bool Usable(std::string* reason) const;

    // --- the agent's side ---
    void Push(SipLineEvent e);
    void SetMedia(std::shared_ptr<MediaStream> m);
    void SetUsable(bool usable, const std::string& reason);
    // Told when an event is queued (the board's Wake).
    std::function<void()> onEvent;

private:
    const int port_;
    mutable std::mutex mu_;
    std::vector<SipLineEvent> events_;
    std::shared_ptr<MediaStream> media_;
    bool mediaWaiting_ = false;
    std::atomic<bool> pending_{false};
    bool usable_ = false;
    std::string reason_ = "starting";
};

class SipAgent {
public:
    struct LineSetup {
        std::shared_ptr<SipLink> link;
        SipLineSettings settings;
    };

    SipAgent(std::vector<LineSetup> lines, std::string logPrefix = "norvak: SIP");
    ~SipAgent();

    // Starts the thread and its listeners; false with a reason when a line's
    // address cannot be taken.  A registration that fails does not fail
    // Start: that line is reported unusable.
    bool Start(std::string* error);
    // Ends every call (BYE), unregisters, waits for the thread.
    void Stop();

    // From any thread: the port went off hook / on hook during `call`.
    void Answer(int port, std::uint64_t call);
    void HangUp(int port, std::uint64_t call);

    // Status lines go to stderr (never a password); tests can take them.
    void SetLogSink(std::function<void(const std::string&)> sink);

    struct Impl;

private:
    bool Post(int command, int port, std::uint64_t call);

    std::unique_ptr<Impl> impl_;
};

// The media thread's end of a call: jitter buffer, RTP out.  With
// readsSocket, it takes the call's RTP socket over from the SIP thread (see
// MediaStream::reader) and reads it in Receive, every frame: the datagrams
// go from the socket into the jitter buffer on the media thread, with no
// allocation and no queue; otherwise it takes what the SIP thread queued.
class MediaEnd {
public:
    explicit MediaEnd(bool readsSocket = false) : readsSocket_(readsSocket) {}
    // Takes what arrived, gives the next 160 samples (silence without media).
    // `frame` is the media clock's frame number (one every 20 ms): from it
    // the end tells how late this frame is taken (the least of now - frame
    // * 20 ms over the call is the frame's due phase), so that audio
    // waiting only for a media thread that fell behind is not taken for
    // spare delay by the jitter buffer; -1 when there is no such clock.
    void Receive(std::int16_t* out, std::int64_t frame = -1);
    // Sends 160 samples when the call sends audio.
    void Send(const std::int16_t* in);
    void Attach(std::shared_ptr<MediaStream> m);
    void Detach();
    bool Attached() const { return media_ != nullptr; }
    // Whether Receive still has the call's audio to give: what the buffer
    // holds, and, until a Receive has seen the stream end, what may still
    // wait for it (in the socket, in the SIP thread's queue): the caller's
    // last words before the hang-up are played out, not left unread.
    bool MoreToPlay() const { return media_ && (jb_.BufferedSamples() > 0 || !drained_); }
    const JitterBuffer& Buffer() const { return jb_; }

private:
    void ReadSocket(std::int64_t arrivalNs);
    void Latch(const sockaddr_storage& from, socklen_t len);

    const bool readsSocket_;
    std::shared_ptr<MediaStream> media_;
    JitterBuffer jb_;
    std::vector<MediaStream::Packet> taken_;
    bool drained_ = false; // a Receive has seen the end, and read what was left
    // The due phase of the frames of this call (see Receive).
    bool havePhase_ = false;
    std::int64_t duePhaseNs_ = 0;
    // Copies of the send settings.
    std::uint64_t version_ = ~0ull;
    sockaddr_storage peer_{};
    socklen_t peerLen_ = 0;
    bool send_ = false;
    G711Law law_ = G711Law::Ulaw;
    int pt_ = 0;
    int telephoneEventPt_ = -1;
    bool symmetric_ = false;
    sockaddr_storage signalPeer_{};
    bool latched_ = false;
    bool ended_ = false;
    std::uint16_t seq_ = 0;
    std::uint32_t ts_ = 0;
    bool first_ = true;
};

} // namespace norvakctl::sip
