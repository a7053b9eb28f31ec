#include "control/lines/sip/agent.h"

#include "control/dsp/audioformat.h"
#include "control/lines/sip/libre.h"
#include "control/lines/sip/rtp.h"
#include "control/lines/sip/sdp.h"
#include "control/lines/sip/sipcheck.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

namespace norvakctl::sip {

namespace {

constexpr std::size_t kMaxInbound = 50;         // 1 s of 20 ms packets waiting for the media thread
constexpr int kRtcpIntervalMs = 5000;
constexpr int kStopGraceMs = 3000;              // BYEs and un-REGISTERs get this long at shutdown
constexpr int kMaxBackoffS = 600;
constexpr int kMaxStaleRetries = 2;             // new tries for nonces the registrar called stale, per attempt
constexpr int kMaxReadsPerWake = 64;
constexpr const char* kAllow = "INVITE, ACK, BYE, CANCEL, OPTIONS, INFO";
// Retry-After of an OPTIONS answered 486 (every line busy: a call may end
// any moment) and 503 (no line can take calls, or the library stops).
constexpr int kBusyRetryAfterS = 2;
constexpr int kUnavailableRetryAfterS = 10;
constexpr std::size_t kMaxPayloadBytes = 1600;  // 200 ms of G.711
constexpr int kLibreNotesPerWindow = 10;         // libre's own messages shown per window, then counted
constexpr std::int64_t kLibreWindowNs = 10'000'000'000;
constexpr const char* kProbeCallId = "pelmora-udp-probe";
// Descriptors.  The program keeps a reserve of its own (1/8 of the limit,
// 64..1024) that the SIP lines never take: they refuse their own TCP
// clients and calls first.  TCP connections to the lines' ports: at most
// 1/4 of what is left in all (16..1024), kTcpPerPeer from one address.
constexpr int kMinPollTable = 1024;
constexpr int kMaxPollTable = 65536;
constexpr int kTcpPerPeer = 32;
constexpr int kFreeForCalls = 8;                 // TCP clients are refused below this many free descriptors
constexpr int kTcpScanGapMs = 20;                // between two scans of the accepted connections
constexpr int kTcpCheckMs = 5000;                // the bounds checked again without new connections
constexpr int kRecountBelow = 64;                // free descriptors (as estimated) below which they are listed
constexpr int kRecountMs = 1000;                 // the longest a count of them is used

// These travel as the message id of the queue from Post to OnCommand.
enum Command { kAnswer = 1, kHangUp = 2, kStop = 3 };

// Allocated in Post and owned by OnCommand once the push has succeeded. kStop carries zeros, which
// are not looked at.
struct CommandData {
    int port;
    std::uint64_t call;
};

// The media clock's frame, and the most a frame is taken as late (a clock
// that is not real time, a thread stopped for long, makes no more).
constexpr std::int64_t kFrameNs = std::int64_t{kFrameMs} * 1'000'000;
constexpr std::int64_t kMaxLateNs = 1'000'000'000;

// Steady time, so a change of the wall clock cannot disturb packet arrival times. SendRtcp reads
// the system clock instead, because its NTP stamp needs real time.
std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A pl is a pointer with a length and need not end in a zero byte, so the length decides how much
// is copied.
std::string Str(const struct pl& p) { return p.p ? std::string(p.p, p.l) : std::string(); }

// The address alone, without the port; empty when it cannot be written as text.
std::string AddressText(const struct sa* a)
{
    char buf[64] = {};
    if (sa_ntop(a, buf, sizeof buf) != 0)
        return {};
    return buf;
}

// Takes numeric addresses only, IPv4 tried first, and does no name lookup. On failure *out is all
// zero and *len is left as it was.
bool ToSockaddr(const std::string& addr, int port, sockaddr_storage* out, socklen_t* len)
{
    std::memset(out, 0, sizeof *out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        *len = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        *len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// The same host, whatever the port.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
    return false;
}

// Compares family, address and port field by field, since padding and the IPv6 flow label may
// differ for the same sender. Two unset addresses do not match, so a call without a peer accepts
// no packet.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
    }
    return false;
}

// The local address this host uses toward `peer` (no packet is sent).
std::string LocalToward(const std::string& peer)
{
    // Connecting a datagram socket only makes the kernel choose a route and a source address,
    // which getsockname then reads back.
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!ToSockaddr(peer, 9, &ss, &len))
        return "127.0.0.1";
    const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "127.0.0.1";
    // Loopback of the peer's own family remains the answer when there is no route or the address
    // cannot be read.
    std::string r = ss.ss_family == AF_INET6 ? "::1" : "127.0.0.1";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        sockaddr_storage me{};
        socklen_t ml = sizeof me;
        char buf[INET6_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml) == 0) {
            const void* a = me.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(me).sin6_addr)
                                                     : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(me).sin_addr);
            if (inet_ntop(me.ss_family, a, buf, sizeof buf))
                r = buf;
        }
    }
    ::close(fd);
    return r;
}

int BindUdp(int family, int port)
{
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Leading delta-seconds of a Session-Expires or Min-SE value; -1 when none.
long DeltaSeconds(const struct pl& v)
{
    // For " 1800;refresher=uas" the blank is skipped, four digits give 1800 and the semicolon ends
    // the loop. Text without a leading digit gives -1, which ConnectHandler tells apart from a
    // real 0.
    long n = 0;
    std::size_t i = 0;
    while (i < v.l && (v.p[i] == ' ' || v.p[i] == '\t'))
        ++i;
    const std::size_t start = i;
    // At most nine digits are read, so n stays at or below 999,999,999 and fits even a 32-bit
    // long.
    while (i < v.l && v.p[i] >= '0' && v.p[i] <= '9' && i - start < 9)
        n = n * 10 + (v.p[i++] - '0');
    return i == start ? -1 : n;
}

} // namespace

// ------------------------------------------------------------ the link ----

bool SipLink::TakeEvents(std::vector<SipLineEvent>* out)
{
    // Read without the mutex, so polling a link with nothing waiting costs one atomic load.
    if (!pending_.load(std::memory_order_acquire))
        return false;
    // The poller does not wait for the SIP thread. When the mutex is taken, pending_ stays set and
    // a later poll finds the events.
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock())
        return false;
    for (auto& e : events_)
        out->push_back(std::move(e));
    events_.clear();
    // One flag stands for both events and media. Clearing it while a stream still waits would make
    // TakeMedia give up at its first test.
    pending_.store(mediaWaiting_, std::memory_order_release);
    return !out->empty();
}

// Hands each waiting stream over once, by moving it out. False can also mean that the mutex was
// busy, so the caller has to ask again.
bool SipLink::TakeMedia(std::shared_ptr<MediaStream>* out)
{
    if (!pending_.load(std::memory_order_acquire))
        return false;
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock() || !mediaWaiting_)
        return false;
    *out = std::move(media_);
    mediaWaiting_ = false;
    // Events that came in the meantime keep the flag up for TakeEvents.
    pending_.store(!events_.empty(), std::memory_order_release);
    return true;
}

// Unlike the two Take methods this one waits for the mutex. The reason is written only when the
// line is unusable.
bool SipLink::Usable(std::string* reason) const
{
    std::lock_guard lk(mu_);
    if (!usable_ && reason)
        *reason = reason_;
    return usable_;
}

// Called on the SIP thread. Events keep their order, and the queue grows until TakeEvents empties
// it.
void SipLink::Push(SipLineEvent e)
{
    {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
        pending_.store(true, std::memory_order_release);
    }
    // Called after the mutex is released, so the callback may itself take events from this link.
    if (onEvent)
        onEvent();
}

// A stream that was not yet taken is replaced by the newer one.
void SipLink::SetMedia(std::shared_ptr<MediaStream> m)
{
    {
        std::lock_guard lk(mu_);
        media_ = std::move(m);
        mediaWaiting_ = true;
        pending_.store(true, std::memory_order_release);
    }
    if (onEvent)
        onEvent();
}

// Only stores the state and wakes nobody; SetStatus follows it with the event.
void SipLink::SetUsable(bool usable, const std::string& reason)
{
    std::lock_guard lk(mu_);
    usable_ = usable;
    reason_ = reason;
}

// The sockets live as long as the last shared_ptr to the stream. MediaEnd may still be sending
// when the SIP thread ends the call, and closing earlier could let the descriptor number go to
// another socket under it.
MediaStream::~MediaStream()
{
    if (rtpFd >= 0)
        ::close(rtpFd);
    if (rtcpFd >= 0)
        ::close(rtcpFd);
}

// ------------------------------------------------------------ the agent ----

namespace {
struct Endpoint;
struct LineRt;
} // namespace

struct CallRt {
    SipAgent::Impl* impl = nullptr;
    int line = 0; // index into rt
    std::uint64_t id = 0;
    struct sipsess* sess = nullptr;
    enum class Phase { Ringing, Answered, Connected } phase = Phase::Ringing;
    SdpOffer offer;
    SdpChoice choice;
    std::shared_ptr<MediaStream> media;
    sockaddr_storage peer{}; // RTP from here only (SIP thread's copy)
    socklen_t peerLen = 0;
    sockaddr_storage signalPeer{}; // where the INVITE came from (symmetric RTP)
    bool symmetric = false;        // latch to the first RTP of signalPeer's address
    bool latched = false;          // peer is where that RTP came from
    sockaddr_storage sdpPeer{};    // the SDP's address that peer was taken from
    bool listening = false;
    std::string localAddress;
    std::uint64_t sdpId = 0;
    std::uint64_t sdpVersion = 0;
    long sessionExpiresS = 0;
    bool peerSupportsTimer = false;
    struct tmr sessionTmr {};
    struct tmr rtcpTmr {};
    bool rtpWatched = false; // the RTP socket in the loop (until the media thread reads it)
    bool ended = false; // in the graveyard: libre's late callbacks do nothing
    int tcpFd = -1;     // the TCP connection its INVITE came on (kept while the call lasts)
};

namespace {

struct Endpoint {
    SipAgent::Impl* impl = nullptr;
    SipLineSettings s;
    struct sip* sip = nullptr;
    struct sip_lsnr* lsnr = nullptr;
    struct sipsess_sock* sock = nullptr;
    struct dnsc* dnsc = nullptr;
    // Checks the datagrams of the stack's UDP transport before libre does
    // (libre prints its decode errors on stderr itself); installed with
    // the first request that came over UDP (a probe we send ourselves).
    struct udp_helper* udpCheck = nullptr;
    // TCP: the local address of the listening socket, and a duplicate of
    // libre's listening descriptor that tells us of connections waiting.
    struct sa tcpLocal {};
    bool tcpListening = false;
    int tcpWatchFd = -1;
    std::vector<int> lines;
    std::vector<AddressRange> allow;
    std::vector<AddressRange> trust; // whose P-Asserted-Identity is believed
    // register
    struct sipreg* reg = nullptr;
    struct tmr regTmr {};
    int backoffS = 30;
    std::string password;
    // Digest authentication of one attempt (libre would answer every
    // challenge afresh).  The challenges are counted as they arrive (the
    // trace handler sees each response before libre handles it).
    int authTries = 0;                    // challenges answered with credentials
    int staleTries = 0;                   // of them, for a stale nonce
    std::uint64_t challenges = 0;         // 401/407 responses to REGISTER seen
    bool challengeStale = false;          // the last one said stale=true
    std::uint64_t answeredChallenge = 0;  // the challenge the last decision was about
    bool answeredWithCredentials = false; // and what it was
};

// A configured line with at most one call. Setup sizes the vector once, so references and indexes
// into it hold for the whole run.
struct LineRt {
    std::shared_ptr<SipLink> link;
    SipLineSettings s;
    Endpoint* ep = nullptr;
    std::unique_ptr<CallRt> call;
    std::uint64_t goneCall = 0; // the far end of this call has gone; the port has not hung up yet
    // The state last published, kept so that SetStatus can drop repeats.
    bool usable = false;
    std::string status;
};

} // namespace

struct SipAgent::Impl {
    std::vector<LineSetup> setups;
    std::string logPrefix;
    std::mutex logMu;
    std::function<void(const std::string&)> logSink;

    std::thread thread;
    // Guards mq and accepting, because other threads may post while Finish is taking the queue
    // away.
    std::mutex postMu;
    struct mqueue* mq = nullptr;
    bool accepting = false;

    // Guards the start result below, which the SIP thread writes once and Start waits for.
    std::mutex startMu;
    std::condition_variable startCv;
    bool startDone = false;
    bool startOk = false;
    std::string startError;

    // The SIP thread's own.
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::vector<LineRt> rt;
    std::map<int, int> byPort;
    std::vector<std::unique_ptr<CallRt>> graveyard;
    struct tmr reapTmr {};
    struct tmr stopTmr {};
    int closing = 0;
    bool stopping = false;
    int rtpCursor = 0;
    std::uint64_t nextCall = 1;

    // Descriptors (fd budget): the limit (the soft RLIMIT_NOFILE, within
    // the poll table), the reserve left to the program, the TCP bounds.
    int fdLimit = kMinPollTable;
    int fdReserve = 64;
    int tcpMax = 16;
    int spareFd = -1; // taken back to refuse a connection when none is free
    // The TCP connections libre accepted on the lines' ports, by descriptor.
    struct TcpConn {
        Endpoint* ep = nullptr;
        ino_t inode = 0;
        std::string peer;             // numeric address
        std::int64_t lastActiveNs = 0; // accepted, or its last request
        bool closing = false;         // shut down by us; libre closes it
    };
    std::map<int, TcpConn> tcpConns;
    struct tmr tcpScanTmr {};
    std::int64_t lastTcpScanNs = 0;
    int fdsInUse = 0; // at the last count

    int CountFdsInUse();
    // Descriptors free beyond the reserve.  The count of the last listing
    // (at most kRecountMs old) plus what was opened since (two a call, one
    // a connection), and at least the lowest free descriptor (the ones
    // below it are all in use), will do while it leaves plenty, so that a
    // burst of calls is not slowed by listing thousands of descriptors
    // each; near the limit they are listed every time.
    std::int64_t fdsCountedNs = 0;
    int FreeFds()
    {
        const std::int64_t now = NowNs();
        const int lowestFree = ::fcntl(spareFd >= 0 ? spareFd : STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (lowestFree >= 0) {
            ::close(lowestFree);
            fdsInUse = std::max(fdsInUse, lowestFree);
        }
        if (fdLimit - fdReserve - fdsInUse < kRecountBelow || now - fdsCountedNs > kRecountMs * 1'000'000) {
            fdsInUse = CountFdsInUse();
            fdsCountedNs = now;
        }
        return fdLimit - fdReserve - fdsInUse;
    }
    void SetupFdBudget();
    void WatchTcp(Endpoint& ep);
    void UnwatchTcp(Endpoint& ep);
    void ScanTcp();
    void BoundTcp();
    void NoteTcpActivity(Endpoint& ep, const struct sip_msg* msg);
    bool RegisterMedia(CallRt& c, std::string* why);
    void ScheduleTcpScan();
    void LimitedLog(const std::string& text);
    std::string FdText() const
    {
        return std::to_string(fdsInUse) + " descriptors in use of " + std::to_string(fdLimit) + ", " +
               std::to_string(fdReserve) + " kept for the program";
    }
    std::mt19937 rng{std::random_device{}()};

    // libre's own messages and the datagrams it could not decode, rate-
    // limited (under gLibreNotesMu).
    std::int64_t libreWindowStartNs = 0;
    int libreShown = 0;
    int libreHidden = 0;
    void LibreNote(const std::string& text)
    {
        const std::int64_t now = NowNs();
        if (libreShown == 0 || now - libreWindowStartNs >= kLibreWindowNs) {
            FlushLibreNotes();
            libreWindowStartNs = now;
            libreShown = 0;
        }
        if (libreShown < kLibreNotesPerWindow) {
            ++libreShown;
            Log(text);
        } else {
            ++libreHidden;
        }
    }
    void FlushLibreNotes()
    {
        if (libreHidden > 0)
            Log("libre: " + std::to_string(libreHidden) + " more messages not shown (at most " +
                std::to_string(kLibreNotesPerWindow) + " every " + std::to_string(kLibreWindowNs / 1'000'000'000) +
                " s)");
        libreHidden = 0;
    }

    void Log(const std::string& text)
    {
        std::lock_guard lk(logMu);
        if (logSink)
            logSink(text);
        else
            std::fprintf(stderr, "%s %s\n", logPrefix.c_str(), text.c_str());
    }
    void SetStatus(LineRt& l, bool usable, const std::string& text, bool log = true)
    {
        if (l.usable == usable && l.status == text)
            return;
        l.usable = usable;
        l.status = text;
        l.link->SetUsable(usable, text);
        l.link->Push({usable ? SipLineEvent::Kind::Usable : SipLineEvent::Kind::Unusable, 0, text, {}});
        if (log)
            Log("line " + std::to_string(l.link->Port()) + ": " + text);
    }

    void Run();
    bool Setup(std::string* error);
    void BeginStop();
    void Finish();
    void EndCall(LineRt& l, bool rejectIfRinging);
    void OnCommand(int id, CommandData* d);
    void Answer(LineRt& l, std::uint64_t call);
    void HangUp(LineRt& l, std::uint64_t call);
    void StartRegister(Endpoint& ep);
    void SendProbe(Endpoint& ep);
    void ScheduleRegister(Endpoint& ep, int delayS);
    bool OpenMedia(CallRt& c, std::string* why);
    void ApplyChoice(CallRt& c);
    std::string Answer(CallRt& c);
};

namespace {

using Impl = SipAgent::Impl;

// ------------------------------------------------ libre's own messages ----
// libre's debug messages go to the running agent's log (one agent at a time
// runs libre), without terminal colours, rate-limited.

std::mutex gLibreNotesMu;
Impl* gLibreNotesTo = nullptr;

// One line of printable text: libre's messages may quote what a peer sent.
std::string Printable(const char* p, std::size_t len)
{
    std::string t;
    for (std::size_t i = 0; i < len && t.size() < 200; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '\n' || c == '\r')
            t += ' ';
        else if (c < 0x20 || c == 0x7F)
            t += '?';
        else
            t += static_cast<char>(c);
    }
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    return t;
}

void LibreDebug(int, const char* p, std::size_t len, void*)
{
    std::lock_guard lk(gLibreNotesMu);
    if (gLibreNotesTo && p && len > 0)
        gLibreNotesTo->LibreNote("libre: " + Printable(p, len));
}

void RouteLibreNotes(Impl* to)
{
    std::lock_guard lk(gLibreNotesMu);
    if (!to && gLibreNotesTo)
        gLibreNotesTo->FlushLibreNotes();
    gLibreNotesTo = to;
    // Warnings and errors only, never in colour; with a handler libre
    // prints none of them itself.
    dbg_init(DBG_WARNING, DBG_NONE);
    dbg_handler_set(LibreDebug, nullptr);
}

bool UdpCheckSend(int*, struct sa*, struct mbuf*, void*) { return false; }

// A datagram libre would not decode is noted here (rate-limited) and
// dropped; everything else goes on to libre.
bool UdpCheckReceive(struct sa* src, struct mbuf* mb, void* arg)
{
    auto* ep = static_cast<Endpoint*>(arg);
    if (mbuf_get_left(mb) <= 4)
        return false; // libre drops these silently
    const std::size_t pos = mb->pos;
    struct stun_unknown_attr ua {};
    struct stun_msg* stun = nullptr;
    const bool isStun = stun_msg_decode(&stun, mb, &ua) == 0;
    mem_deref(stun);
    mb->pos = pos;
    if (isStun)
        return false;
    struct sip_msg* msg = nullptr;
    const int e = sip_msg_decode(&msg, mb);
    mem_deref(msg);
    mb->pos = pos;
    if (e == 0)
        return false;
    std::lock_guard lk(gLibreNotesMu);
    char from[80] = {};
    re_snprintf(from, sizeof from, "%J", src);
    ep->impl->LibreNote(std::string("undecodable SIP datagram from ") + from + " (" + std::strerror(e) + ")");
    return true;
}

// --------------------------------------------------- libre's callbacks ----

void MqueueHandler(int id, void* data, void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    impl->OnCommand(id, static_cast<CommandData*>(data));
}

// Ended calls are released here, outside libre's handlers of their
// sessions: an answered session sends its BYE as it goes.
void Reap(void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    // The list is taken out first, so anything added while sessions are released goes to the
    // graveyard and not into the vector being walked.
    auto dead = std::move(impl->graveyard);
    impl->graveyard.clear();
    // The session goes while its CallRt still exists, since libre may call back with that address
    // as it lets go. The CallRt objects die with the local list.
    for (auto& c : dead)
        c->sess = static_cast<struct sipsess*>(mem_deref(c->sess));
}

// Ends the loop even if some transaction is still open after the grace time; Finish then closes
// the stacks by force.
void StopTimeout(void*) { re_cancel(); }

void ExitHandler(void* arg)
{
    auto* impl = static_cast<Endpoint*>(arg)->impl;
    if (--impl->closing <= 0)
        re_cancel();
}

// Every message the stack of a registered line receives, before libre
// handles it: the challenges to its REGISTERs are counted here, and a
// final answer ends the counting of the current try.
void TraceHandler(bool tx, enum sip_transp, const struct sa*, const struct sa*, const std::uint8_t* pkt,
                  std::size_t len, void* arg)
{
    auto* ep = static_cast<Endpoint*>(arg);
    if (tx || len < 12 || std::memcmp(pkt, "SIP/2.0 ", 8) != 0)
        return;
    struct mbuf* mb = mbuf_alloc(len);
    if (!mb)
        return;
    mbuf_write_mem(mb, pkt, len);
    mbuf_set_pos(mb, 0);
    struct sip_msg* msg = nullptr;
    if (sip_msg_decode(&msg, mb) == 0 && pl_strcmp(&msg->cseq.met, "REGISTER") == 0) {
        if (msg->scode == 401 || msg->scode == 407) {
            ++ep->challenges;
            bool stale = false;
            for (const auto id : {SIP_HDR_WWW_AUTHENTICATE, SIP_HDR_PROXY_AUTHENTICATE}) {
                const struct sip_hdr* h = sip_msg_hdr(msg, id);
                struct httpauth_digest_chall ch {};
                if (h && httpauth_digest_challenge_decode(&ch, &h->val) == 0 && pl_isset(&ch.stale) &&
                    pl_strcasecmp(&ch.stale, "true") == 0)
                    stale = true;
            }
            ep->challengeStale = stale;
        } else if (msg->scode >= 200 && msg->scode < 300) {
            // Registered: a later refresh is challenged afresh.
            ep->authTries = 0;
            ep->staleTries = 0;
        }
    }
    mem_deref(msg);
    mem_deref(mb);
}

// ------------------------------------------ TCP clients, descriptors ----

void TcpScanTimer(void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    impl->ScanTcp();
    impl->BoundTcp();
    tmr_start(&impl->tcpScanTmr, kTcpCheckMs, TcpScanTimer, impl);
}

// A connection waits on a line's TCP port (our duplicate of libre's
// listening descriptor is readable; libre accepts it in the same round).
// Without a descriptor to spare it is refused here, before libre takes
// one for it; otherwise the connections are counted and bounded soon after.
void TcpPending(int, void* arg)
{
    auto* ep = static_cast<Endpoint*>(arg);
    Impl* impl = ep->impl;
    if (impl->FreeFds() >= kFreeForCalls) {
        ++impl->fdsInUse; // libre's accept
        impl->ScheduleTcpScan();
        return;
    }
    if (impl->spareFd >= 0)
        ::close(impl->spareFd);
    struct sa peer;
    sa_init(&peer, AF_UNSPEC);
    const int fd = ::accept4(ep->tcpWatchFd, &peer.u.sa, &peer.len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        char from[80] = {};
        re_snprintf(from, sizeof from, "%J", &peer);
        impl->LimitedLog(std::string("TCP connection from ") + from + " refused: " + impl->FdText());
        ::close(fd);
    }
    impl->spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    impl->ScheduleTcpScan(); // idle connections make room
}

bool RequestHandler(const struct sip_msg* msg, void* arg)
{
    auto* ep = static_cast<Endpoint*>(arg);
    if (msg->tp == SIP_TRANSP_UDP && msg->sock && !ep->udpCheck)
        udp_register_helper(&ep->udpCheck, static_cast<struct udp_sock*>(msg->sock), 0, UdpCheckSend,
                            UdpCheckReceive, ep);
    if (msg->tp == SIP_TRANSP_UDP && pl_strcmp(&msg->callid, kProbeCallId) == 0 &&
        sa_cmp(&msg->src, &msg->dst, SA_ADDR))
        return true; // our own probe: no answer
    const bool ack = pl_strcmp(&msg->met, "ACK") == 0;
    const std::string from = AddressText(&msg->src);
    if (!AddressAllowed(ep->allow, from)) {
        if (!ack)
            sip_reply(ep->sip, msg, 403, "Forbidden");
        return true;
    }
    ep->impl->NoteTcpActivity(*ep, msg);
    if (ack)
        return false;
    if (ep->impl->stopping) {
        // The library stops: its calls are ending (481 within one), no new
        // call is taken, and a proxy that probes is told so (503).
        if (pl_isset(&msg->to.tag))
            sip_reply(ep->sip, msg, 481, "Call/Transaction Does Not Exist");
        else
            sip_treplyf(nullptr, nullptr, ep->sip, msg, false, 503, "Service Unavailable",
                        "Retry-After: %d\r\nContent-Length: 0\r\n\r\n", kUnavailableRetryAfterS);
        return true;
    }
    const RequestVerdict v = CheckRequest(msg);
    if (v.status > 0) {
        if (v.status == 420)
            sip_treplyf(nullptr, nullptr, ep->sip, msg, false, 420, "Bad Extension",
                        "Unsupported: %s\r\nContent-Length: 0\r\n\r\n", v.unsupported.c_str());
        else
            sip_reply(ep->sip, msg, static_cast<std::uint16_t>(v.status), v.reason.c_str());
        return true;
    }
    if (pl_strcmp(&msg->met, "OPTIONS") == 0) {
        // Outside a call, answered by the lines' state, so that a proxy
        // that probes sends calls only where a line can take them: 200
        // while a line of this address is free (or its caller has gone),
        // 486 while every line is busy, 503 while none can take calls
        // (and, above, while the library stops); with Retry-After.
        int status = 200;
        if (!pl_isset(&msg->to.tag)) {
            bool anyFree = false, anyUsable = false;
            for (int i : ep->lines) {
                const LineRt& l = ep->impl->rt[static_cast<std::size_t>(i)];
                anyUsable = anyUsable || l.usable;
                anyFree = anyFree || (l.usable && !l.call);
            }
            status = !anyUsable ? 503 : anyFree ? 200 : 486;
        }
        if (status == 200)
            sip_treplyf(nullptr, nullptr, ep->sip, msg, false, 200, "OK",
                        "Allow: %s\r\nAccept: application/sdp\r\nSupported: timer\r\nContent-Length: 0\r\n\r\n",
                        kAllow);
        else
            sip_treplyf(nullptr, nullptr, ep->sip, msg, false, static_cast<std::uint16_t>(status),
                        status == 486 ? "Busy Here" : "Service Unavailable",
                        "Retry-After: %d\r\nAllow: %s\r\nContent-Length: 0\r\n\r\n",
                        status == 486 ? kBusyRetryAfterS : kUnavailableRetryAfterS, kAllow);
        return true;
    }
    return false;
}

// Sequence bookkeeping for RTCP (RFC 3550 A.1, simplified), by the
// socket's reader.
void NoteReceived(MediaStream::Reception& rx, const RtpPacket& p)
{
    constexpr auto r = std::memory_order_relaxed;
    if (!rx.have.load(r) || p.ssrc != rx.ssrc.load(r)) {
        rx.ssrc.store(p.ssrc, r);
        rx.baseSeq.store(p.sequence, r);
        rx.maxSeq.store(p.sequence, r);
        rx.cycles.store(0, r);
        rx.received.store(0, r);
        rx.have.store(true, r);
    } else if (static_cast<std::uint16_t>(p.sequence - rx.maxSeq.load(r)) < 0x8000) {
        if (p.sequence < rx.maxSeq.load(r))
            rx.cycles.store(rx.cycles.load(r) + 0x10000, r);
        rx.maxSeq.store(p.sequence, r);
    }
    rx.received.store(rx.received.load(r) + 1, r);
}

void RtpReadable(int flags, void* arg)
{
    auto* c = static_cast<CallRt*>(arg);
    MediaStream& m = *c->media;
    std::uint8_t buf[2048];
    if (m.reader.load(std::memory_order_acquire) != MediaStream::kSipThreadReads) {
        // The port's media end reads the socket from now on: the datagram
        // stays for it.
        fd_close(m.rtpFd);
        c->rtpWatched = false;
        m.reader.store(MediaStream::kMediaThreadReads, std::memory_order_release);
        return;
    }
    if (c->phase == CallRt::Phase::Ringing) {
        // Watched from the INVITE on (so that a call we could not hear is
        // refused, not answered); nothing is played before the answer.
        for (int i = 0; i < kMaxReadsPerWake; ++i)
            if (::recv(m.rtpFd, buf, sizeof buf, MSG_DONTWAIT) < 0)
                break;
        return;
    }
    for (int i = 0; i < kMaxReadsPerWake; ++i) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m.rtpFd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            break;
        RtpPacket p;
        // Symmetric RTP: the first packet of the call's codec from the
        // signalling peer's host, whatever its port, becomes the call's
        // peer (for sending too); nothing else ever moves it.
        if (c->symmetric && !c->latched && !SameAddress(from, c->peer) && SameHost(from, c->signalPeer) &&
            ParseRtp(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), &p) &&
            p.payloadType == c->choice.payloadType && !p.payload.empty()) {
            c->latched = true;
            c->peer = from;
            c->peerLen = len;
            std::lock_guard lk(m.mu);
            m.peer = c->peer;
            m.peerLen = c->peerLen;
            m.latched = true;
            ++m.version;
        }
        if (!SameAddress(from, c->peer) || !ParseRtp(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), &p) ||
            p.payloadType != c->choice.payloadType || p.payload.empty() || p.payload.size() > kMaxPayloadBytes) {
            // telephone-event and comfort noise are accepted and not played.
            if (!SameAddress(from, c->peer) || p.payloadType != c->choice.telephoneEventPt)
                m.refusedPackets.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        NoteReceived(m.reception, p);
        MediaStream::Packet pk;
        pk.timestamp = p.timestamp;
        pk.arrivalNs = NowNs();
        pk.samples.resize(p.payload.size());
        G711Decode(c->choice.law, p.payload, pk.samples.data());
        {
            std::lock_guard lk(m.mu);
            if (m.inbound.size() >= kMaxInbound)
                m.inbound.pop_front();
            m.inbound.push_back(std::move(pk));
        }
        m.receivedPackets.fetch_add(1, std::memory_order_relaxed);
    }
}

// The peer's reports are read and thrown away. Left unread they would keep the socket readable and
// wake the loop again and again.
void RtcpReadable(int flags, void* arg)
{
    auto* c = static_cast<CallRt*>(arg);
    std::uint8_t buf[1500];
    for (int i = 0; i < kMaxReadsPerWake; ++i)
        if (::recv(c->media->rtcpFd, buf, sizeof buf, MSG_DONTWAIT) < 0)
            break;
}

// A latch the media thread made (it reads the socket): the SIP thread's
// copy of the peer follows.
void TakeLatch(CallRt& c)
{
    std::lock_guard lk(c.media->mu);
    if (c.media->latched && !c.latched) {
        c.latched = true;
        c.peer = c.media->peer;
        c.peerLen = c.media->peerLen;
    }
}

void SendRtcp(CallRt& c, bool bye)
{
    if (!c.media)
        return;
    TakeLatch(c);
    if (c.peerLen == 0)
        return;
    MediaStream& m = *c.media;
    RtcpReport r;
    r.ssrc = m.ssrc;
    r.packetsSent = m.sentPackets.load();
    r.octetsSent = m.sentOctets.load();
    r.rtpTimestamp = m.lastTimestamp.load();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    const std::uint64_t secs = static_cast<std::uint64_t>(us / 1000000) + 2208988800ull; // 1900 epoch
    const std::uint64_t frac = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
    r.ntpTime = secs << 32 | frac;
    const MediaStream::Reception& rx = m.reception;
    if (rx.have.load()) {
        r.remoteSsrc = rx.ssrc.load();
        const std::uint32_t extMax = rx.cycles.load() + rx.maxSeq.load();
        r.highestSequence = extMax;
        const std::int64_t expected = static_cast<std::int64_t>(extMax) - rx.baseSeq.load() + 1;
        r.cumulativeLost =
            static_cast<std::int32_t>(std::clamp<std::int64_t>(expected - rx.received.load(), -0x800000, 0x7FFFFF));
    }
    const auto pkt = BuildRtcp(r, "pelmora@" + c.localAddress, bye);
    sockaddr_storage to = c.peer;
    if (to.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(to).sin_port = htons(static_cast<std::uint16_t>(ntohs(reinterpret_cast<sockaddr_in&>(to).sin_port) + 1));
    else
        reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(static_cast<std::uint16_t>(ntohs(reinterpret_cast<sockaddr_in6&>(to).sin6_port) + 1));
    ::sendto(m.rtcpFd, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), c.peerLen);
}

// libre's timers fire once, so each report starts the next interval. EndCall cancels the timer
// before the call is given up.
void RtcpTimer(void* arg)
{
    auto* c = static_cast<CallRt*>(arg);
    SendRtcp(*c, false);
    tmr_start(&c->rtcpTmr, kRtcpIntervalMs, RtcpTimer, c);
}

// Works for calls in the graveyard too, as line is an index and not a pointer to the call's place.
LineRt* LineOf(CallRt* c) { return &c->impl->rt[static_cast<std::size_t>(c->line)]; }

void FarEndGone(CallRt* c, const std::string& why)
{
    Impl* impl = c->impl;
    LineRt& l = *LineOf(c);
    if (l.call.get() != c)
        return;
    const std::uint64_t id = c->id;
    if (c->phase == CallRt::Phase::Ringing) {
        l.link->Push({SipLineEvent::Kind::GaveUp, id, why, {}});
    } else {
        l.goneCall = id;
        l.link->Push({SipLineEvent::Kind::FarEndGone, id, why, {}});
    }
    impl->EndCall(l, false);
}

// No refresh came within the agreed interval. OfferHandler restarts the timer at each accepted
// offer.
void SessionExpired(void* arg)
{
    auto* c = static_cast<CallRt*>(arg);
    if (!c->ended)
        FarEndGone(c, "session expired");
}

void CloseHandler(int err, const struct sip_msg* msg, void* arg)
{
    auto* c = static_cast<CallRt*>(arg);
    // The caller's BYE and CANCEL both come here (ECONNRESET, no message).
    // The session is released later, from the graveyard.
    if (c->ended)
        return;
    std::string why = err ? std::strerror(err) : "closed";
    if (msg)
        why = std::to_string(msg->scode) + " " + Str(msg->reason);
    // A status from the peer is preferred to the error text, but ECONNRESET gets a plain wording
    // before either.
    FarEndGone(c, err == ECONNRESET ? "far end ended the call" : why);
}

void EstablishedHandler(const struct sip_msg* msg, void* arg)
{
    auto* c = static_cast<CallRt*>(arg);
    if (c->ended || c->phase != CallRt::Phase::Answered)
        return;
    c->phase = CallRt::Phase::Connected;
    LineOf(c)->link->Push({SipLineEvent::Kind::Connected, c->id, {}, {}});
}

int OfferHandler(struct mbuf** descp, const struct sip_msg* msg, void* arg)
{
    // A re-INVITE (hold, resume, a new media address) or UPDATE with SDP.
    auto* c = static_cast<CallRt*>(arg);
    if (c->ended || !c->media)
        return EPROTO;
    // The body need not end in a zero byte, so its length is passed along.
    const std::string body(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
    SdpOffer offer;
    SdpChoice choice;
    if (body.empty()) {
        offer = c->offer; // no offer: we offer what we have
        choice = c->choice;
    } else if (!ParseSdp(body, &offer, nullptr) || !ChooseCodec(offer, &choice)) {
        return EPROTO;
    }
    // Stored only after parsing and codec choice have both succeeded. A refused offer returns
    // EPROTO and leaves the running call as it was.
    c->offer = offer;
    c->choice = choice;
    c->impl->ApplyChoice(*c);
    // An accepted re-INVITE is also the session refresh, so the full interval starts again.
    if (c->sessionExpiresS > 0)
        tmr_start(&c->sessionTmr, static_cast<std::uint64_t>(c->sessionExpiresS) * 1000, SessionExpired, c);
    // SDP requires a higher version for each new description in a session, so this must come
    // before the answer is built.
    ++c->sdpVersion;
    const std::string answer = c->impl->Answer(*c);
    struct mbuf* mb = mbuf_alloc(answer.size());
    if (!mb)
        return ENOMEM;
    mbuf_write_str(mb, answer.c_str());
    // Back to the start, because libre sends a buffer from its current position.
    mbuf_set_pos(mb, 0);
    *descp = mb;
    // The reference in *descp passes to libre.
    return 0;
}

// An SDP answer from the peer is accepted without being read, and the call's media settings stay
// as they are.
int AnswerHandler(const struct sip_msg*, void*) { return 0; }

// INFO is acknowledged so that the sender does not repeat it; its content is not used.
void InfoHandler(struct sip* sip, const struct sip_msg* msg, void*) { sip_reply(sip, msg, 200, "OK"); }

void ConnectHandler(const struct sip_msg* msg, void* arg)
{
    auto* ep = static_cast<Endpoint*>(arg);
    Impl* impl = ep->impl;
    if (impl->stopping) {
        sip_treply(nullptr, ep->sip, msg, 503, "Service Unavailable");
        return;
    }
    // A free line first; else one whose caller has gone and whose port has
    // not hung up yet (the call rings its port once it has: the line is
    // free for the next call as soon as the previous one has ended).
    LineRt* line = nullptr;
    int index = -1;
    bool anyUsable = false;
    for (int pass = 0; pass < 2 && !line; ++pass)
        for (int i : ep->lines) {
            LineRt& l = impl->rt[static_cast<std::size_t>(i)];
            anyUsable = anyUsable || l.usable;
            if (!l.call && (pass == 0 ? l.goneCall == 0 : l.goneCall != 0) && l.usable) {
                line = &l;
                index = i;
                break;
            }
        }
    if (!line) {
        if (anyUsable)
            sip_treply(nullptr, ep->sip, msg, 486, "Busy Here");
        else
            sip_treply(nullptr, ep->sip, msg, 480, "Temporarily Unavailable");
        return;
    }
    const std::string body(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
    auto c = std::make_unique<CallRt>();
    c->impl = impl;
    c->line = index;
    c->symmetric = line->s.symmetricRtp;
    std::memcpy(&c->signalPeer, &msg->src.u, std::min<std::size_t>(msg->src.len, sizeof c->signalPeer));
    std::string err;
    if (body.empty()) {
        sip_treply(nullptr, ep->sip, msg, 488, "Not Acceptable Here");
        return;
    }
    if (!ParseSdp(body, &c->offer, &err)) {
        sip_treply(nullptr, ep->sip, msg, 400, "Malformed SDP");
        return;
    }
    if (!ChooseCodec(c->offer, &c->choice)) {
        sip_treply(nullptr, ep->sip, msg, 488, "Not Acceptable Here");
        return;
    }
    if (const struct sip_hdr* se = sip_msg_hdr(msg, SIP_HDR_SESSION_EXPIRES)) {
        const long s = DeltaSeconds(se->val);
        if (s < 0) {
            sip_treply(nullptr, ep->sip, msg, 400, "Malformed Session-Expires");
            return;
        }
        if (s < line->s.minSessionExpiresS) {
            sip_treplyf(nullptr, nullptr, ep->sip, msg, false, 422, "Session Interval Too Small",
                        "Min-SE: %d\r\nContent-Length: 0\r\n\r\n", line->s.minSessionExpiresS);
            return;
        }
        c->sessionExpiresS = s;
        c->peerSupportsTimer = sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "timer") ||
                               sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "timer");
    }
    // A call is taken only when its audio can be received: two
    // descriptors besides the program's reserve, both watched by the loop.
    // Otherwise 503, and the line says why.
    if (impl->FreeFds() < 2) {
        impl->LimitedLog("line " + std::to_string(line->link->Port()) + ": call refused (503): " + impl->FdText());
        sip_treply(nullptr, ep->sip, msg, 503, "Service Unavailable");
        return;
    }
    impl->fdsInUse += 2;
    if (!impl->OpenMedia(*c, &err) || !impl->RegisterMedia(*c, &err)) {
        impl->LimitedLog("line " + std::to_string(line->link->Port()) + ": call refused (503): " + err);
        sip_treply(nullptr, ep->sip, msg, 503, "Service Unavailable");
        return;
    }
    if (msg->tp == SIP_TRANSP_TCP)
        c->tcpFd = tcp_conn_fd(sip_msg_tcpconn(msg));
    const std::string cuser = line->s.mode == SipMode::Register ? line->s.user : "pelmora";
    int e = sipsess_accept(&c->sess, ep->sock, msg, 180, "Ringing", cuser.c_str(), "application/sdp", nullptr,
                           nullptr, nullptr, false, OfferHandler, AnswerHandler, EstablishedHandler, InfoHandler,
                           nullptr, CloseHandler, c.get(), "Allow: %s\r\n", kAllow);
    if (e) {
        fd_close(c->media->rtpFd);
        fd_close(c->media->rtcpFd);
        impl->LimitedLog("line " + std::to_string(line->link->Port()) + ": call refused: " + std::strerror(e));
        if (e == ENOMEM || e == EMFILE || e == ENFILE)
            sip_treply(nullptr, ep->sip, msg, 503, "Service Unavailable");
        else
            sip_treply(nullptr, ep->sip, msg, 500, "Server Internal Error");
        return;
    }
    c->id = impl->nextCall++;
    std::string who = Str(msg->from.auri);
    // Who calls: From, or the identity a trusted peer asserts.
    std::string caller = InviteCaller(msg, AddressAllowed(ep->trust, AddressText(&msg->src)));
    line->call = std::move(c);
    line->link->Push({SipLineEvent::Kind::Ringing, line->call->id, who, caller});
}

int AuthHandler(char** user, char** pass, const char* realm, void* arg)
{
    auto* ep = static_cast<Endpoint*>(arg);
    // One try with credentials per challenge: a challenge after that one
    // means they were refused (a registrar that locks an account after a
    // few failed logins must not see more), unless it calls the nonce
    // stale.  Several challenge headers of one response are one challenge.
    if (ep->challenges != ep->answeredChallenge) {
        ep->answeredChallenge = ep->challenges;
        const bool again = ep->authTries > 0;
        ep->answeredWithCredentials = !again || (ep->challengeStale && ep->staleTries < kMaxStaleRetries);
        if (ep->answeredWithCredentials) {
            ++ep->authTries;
            ep->staleTries += again;
        }
    }
    if (!ep->answeredWithCredentials)
        return EACCES;
    const std::string& u = ep->s.authUser.empty() ? ep->s.user : ep->s.authUser;
    int e = str_dup(user, u.c_str());
    if (!e)
        e = str_dup(pass, ep->password.c_str());
    return e;
}

// Serves two steps after a failure. While a registration exists it is dropped and the back-off
// wait begins; when the timer fires again there is none, and a new one is made.
void RegisterTimer(void* arg)
{
    auto* ep = static_cast<Endpoint*>(arg);
    if (ep->reg) {
        // A failed registration is dropped (it would retry at once and
        // forever), and made again after the back-off.
        ep->reg = static_cast<struct sipreg*>(mem_deref(ep->reg));
        tmr_start(&ep->regTmr, static_cast<std::uint64_t>(ep->backoffS) * 1000, RegisterTimer, ep);
        ep->backoffS = std::min(ep->backoffS * 2, kMaxBackoffS);
        return;
    }
    ep->impl->StartRegister(*ep);
}

void RegisterResponse(int err, const struct sip_msg* msg, void* arg)
{
    auto* ep = static_cast<Endpoint*>(arg);
    Impl* impl = ep->impl;
    LineRt& l = impl->rt[static_cast<std::size_t>(ep->lines.front())];
    const std::string where = ep->s.registrar;
    // A challenge that was not answered again comes with the error of the
    // refusal (EACCES) and its response: it is the registrar's refusal.
    if (err && (!msg || msg->scode < 300)) {
        impl->SetStatus(l, false, "registrar " + where + " unreachable (" + std::strerror(err) +
                                      "); next attempt in " + std::to_string(ep->backoffS) + " s");
        tmr_start(&ep->regTmr, 0, RegisterTimer, ep);
        return;
    }
    if (!msg || msg->scode < 200)
        return;
    if (msg->scode < 300) {
        ep->backoffS = ep->s.registerRetryS;
        impl->SetStatus(l, true, "registered at " + where + " as " + ep->s.user);
        return;
    }
    std::string why = "registration refused by " + where + ": " + std::to_string(msg->scode) + " " + Str(msg->reason);
    if (msg->scode == 401 || msg->scode == 407 || msg->scode == 403)
        why += " (authentication failed: check the user, auth_user and the password file)";
    impl->SetStatus(l, false, why + "; next attempt in " + std::to_string(ep->backoffS) + " s");
    tmr_start(&ep->regTmr, 0, RegisterTimer, ep);
}

} // namespace

// ---------------------------------------------------- the SIP thread ----

bool Impl::OpenMedia(CallRt& c, std::string* why)
{
    const SipLineSettings& s = rt[static_cast<std::size_t>(c.line)].s;
    if (!ToSockaddr(c.choice.remoteAddress, c.choice.remotePort, &c.peer, &c.peerLen)) {
        *why = "media address " + c.choice.remoteAddress + " is not numeric";
        return false;
    }
    if (!s.rtpAddress.empty())
        c.localAddress = s.rtpAddress;
    else if (s.listenAddress != "0.0.0.0" && s.listenAddress != "::" && s.mode == SipMode::Listen)
        c.localAddress = s.listenAddress;
    else
        c.localAddress = LocalToward(c.choice.remoteAddress);
    const int family = c.peer.ss_family;
    auto m = std::make_shared<MediaStream>();
    const int pairs = std::max(1, (s.rtpPortMax - s.rtpPortMin + 1) / 2);
    auto outOfDescriptors = [] { return errno == EMFILE || errno == ENFILE || errno == ENOMEM; };
    for (int tries = 0; tries < pairs; ++tries) {
        const int port = s.rtpPortMin + 2 * ((rtpCursor++) % pairs);
        const int rtp = BindUdp(family, port);
        if (rtp < 0 && outOfDescriptors()) {
            *why = std::string("no descriptor for its audio sockets (") + std::strerror(errno) + ")";
            return false;
        }
        if (rtp < 0)
            continue;
        const int rtcp = BindUdp(family, port + 1);
        if (rtcp < 0) {
            const int e = errno;
            ::close(rtp);
            if (e == EMFILE || e == ENFILE || e == ENOMEM) {
                *why = std::string("no descriptor for its audio sockets (") + std::strerror(e) + ")";
                return false;
            }
            continue;
        }
        m->rtpFd = rtp;
        m->rtcpFd = rtcp;
        m->localPort = port;
        break;
    }
    if (m->rtpFd < 0) {
        *why = "no free RTP port in " + std::to_string(s.rtpPortMin) + "-" + std::to_string(s.rtpPortMax);
        return false;
    }
    m->ssrc = static_cast<std::uint32_t>(rng());
    c.media = std::move(m);
    c.sdpId = rng() & 0x7FFFFFFF;
    c.sdpVersion = 1;
    return true;
}

bool Impl::RegisterMedia(CallRt& c, std::string* why)
{
    int e = fd_listen(c.media->rtpFd, FD_READ, RtpReadable, &c);
    if (e == 0) {
        e = fd_listen(c.media->rtcpFd, FD_READ, RtcpReadable, &c);
        if (e)
            fd_close(c.media->rtpFd);
    }
    if (e) {
        *why = "its audio sockets (descriptors " + std::to_string(c.media->rtpFd) + " and " +
               std::to_string(c.media->rtcpFd) + ") cannot be watched: " + std::strerror(e);
        return false;
    }
    c.listening = true;
    c.rtpWatched = true;
    return true;
}

void Impl::LimitedLog(const std::string& text)
{
    std::lock_guard lk(gLibreNotesMu);
    LibreNote(text);
}

int Impl::CountFdsInUse()
{
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) {
        // Without /proc: the lowest free descriptor (all below are in use).
        const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0)
            ::close(fd);
        return std::max(fd, 0);
    }
    int n = 0;
    while (const struct dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n - 1; // the listing's own
}

void Impl::SetupFdBudget()
{
    rlim_t cur = kMinPollTable;
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
        cur = rl.rlim_cur;
    // Every descriptor below the limit must fit the poll table (else the
    // loop cannot watch it): the table is as large as the limit.
    fdLimit = static_cast<int>(std::min<rlim_t>(cur, kMaxPollTable));
    fdReserve = std::clamp(fdLimit / 8, 64, 1024);
    tcpMax = std::clamp((fdLimit - fdReserve) / 4, 16, 1024);
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    fdsInUse = CountFdsInUse();
    fd_setsize(std::max(kMinPollTable, fdLimit));
}

// libre's listening descriptor of the endpoint's TCP transport is found
// by its address; a duplicate of it tells us of every connection waiting.
void Impl::WatchTcp(Endpoint& ep)
{
    if (sip_transp_laddr(ep.sip, &ep.tcpLocal, SIP_TRANSP_TCP, nullptr) != 0)
        return;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return;
    int listenFd = -1;
    while (const struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        int accepting = 0;
        socklen_t len = sizeof accepting;
        struct sa local;
        sa_init(&local, AF_UNSPEC);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting &&
            ::getsockname(fd, &local.u.sa, &local.len) == 0 && sa_cmp(&local, &ep.tcpLocal, SA_ALL)) {
            listenFd = fd;
            break;
        }
    }
    ::closedir(d);
    if (listenFd < 0)
        return;
    // libre listens with a backlog of 5: a burst of connections (a flood,
    // or a PBX's reconnecting trunk) would have its SYNs dropped, and each
    // legitimate client behind them waits a second or more.
    ::listen(listenFd, SOMAXCONN);
    ep.tcpWatchFd = ::fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
    if (ep.tcpWatchFd < 0)
        return;
    if (fd_listen(ep.tcpWatchFd, FD_READ, TcpPending, &ep) != 0) {
        ::close(ep.tcpWatchFd);
        ep.tcpWatchFd = -1;
        return;
    }
    ep.tcpListening = true;
}

void Impl::UnwatchTcp(Endpoint& ep)
{
    if (ep.tcpWatchFd >= 0) {
        fd_close(ep.tcpWatchFd);
        ::close(ep.tcpWatchFd);
    }
    ep.tcpWatchFd = -1;
    ep.tcpListening = false;
}

void Impl::ScheduleTcpScan()
{
    const std::int64_t sinceMs = (NowNs() - lastTcpScanNs) / 1'000'000;
    const std::uint64_t delay = sinceMs >= kTcpScanGapMs ? 0 : static_cast<std::uint64_t>(kTcpScanGapMs - sinceMs);
    if (tmr_isrunning(&tcpScanTmr) && tmr_get_expire(&tcpScanTmr) <= delay)
        return;
    tmr_start(&tcpScanTmr, delay, TcpScanTimer, this);
}

// The accepted connections of the lines' TCP ports, found among the
// process's descriptors (libre keeps its list to itself); the rest of the
// sockets are remembered as not ours, by inode.
void Impl::ScanTcp()
{
    lastTcpScanNs = NowNs();
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return;
    const int own = ::dirfd(d);
    std::map<int, TcpConn> seen;
    int count = 0;
    while (const struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ++count;
        const int fd = std::atoi(e->d_name);
        struct stat st {};
        if (fd == own || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        if (auto it = tcpConns.find(fd); it != tcpConns.end() && it->second.inode == st.st_ino) {
            seen.emplace(fd, it->second);
            continue;
        }
        TcpConn c;
        c.inode = st.st_ino;
        c.lastActiveNs = lastTcpScanNs;
        int type = 0, accepting = 0;
        socklen_t len = sizeof type;
        struct sa local, peer;
        sa_init(&local, AF_UNSPEC);
        sa_init(&peer, AF_UNSPEC);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM &&
            (len = sizeof accepting, ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0) &&
            !accepting && ::getsockname(fd, &local.u.sa, &local.len) == 0 &&
            ::getpeername(fd, &peer.u.sa, &peer.len) == 0) {
            for (auto& ep : endpoints)
                if (ep->tcpListening && sa_cmp(&local, &ep->tcpLocal, SA_ALL)) {
                    c.ep = ep.get();
                    c.peer = AddressText(&peer);
                    break;
                }
        }
        seen.emplace(fd, std::move(c));
    }
    ::closedir(d);
    fdsInUse = count - 1;
    fdsCountedNs = lastTcpScanNs;
    tcpConns.swap(seen);
}

// Keeps the connections within their bounds (kTcpPerPeer from one
// address, tcpMax in all, and kFreeForCalls descriptors free): the ones
// idle longest are shut down (libre then closes them), never one that
// carries a call.
void Impl::BoundTcp()
{
    std::vector<int> inCall;
    for (auto& l : rt)
        if (l.call && l.call->tcpFd >= 0)
            inCall.push_back(l.call->tcpFd);
    std::map<std::string, int> perPeer;
    int total = 0;
    for (auto& [fd, c] : tcpConns)
        if (c.ep && !c.closing) {
            ++total;
            ++perPeer[c.peer];
        }
    int closed = 0;
    auto closeIdlest = [&](const std::string* peer) {
        int best = -1;
        std::int64_t bestNs = 0;
        for (auto& [fd, c] : tcpConns)
            if (c.ep && !c.closing && (!peer || c.peer == *peer) &&
                std::find(inCall.begin(), inCall.end(), fd) == inCall.end() && (best < 0 || c.lastActiveNs < bestNs)) {
                best = fd;
                bestNs = c.lastActiveNs;
            }
        if (best < 0)
            return false;
        TcpConn& c = tcpConns[best];
        ::shutdown(best, SHUT_RDWR);
        c.closing = true;
        --total;
        --perPeer[c.peer];
        ++closed;
        return true;
    };
    const int perPeerMax = std::min(kTcpPerPeer, tcpMax);
    for (auto& [peer, n] : perPeer)
        while (n > perPeerMax && closeIdlest(&peer)) {
        }
    while (total > tcpMax && closeIdlest(nullptr)) {
    }
    while (fdLimit - fdReserve - fdsInUse + closed < kFreeForCalls && closeIdlest(nullptr)) {
    }
    if (closed > 0) {
        LimitedLog("TCP: " + std::to_string(closed) + " idle connection" + (closed == 1 ? "" : "s") +
                   " closed (at most " + std::to_string(perPeerMax) + " from one address, " + std::to_string(tcpMax) +
                   " in all; " + FdText() + ")");
    }
}

void Impl::NoteTcpActivity(Endpoint& ep, const struct sip_msg* msg)
{
    if (msg->tp != SIP_TRANSP_TCP)
        return;
    const int fd = tcp_conn_fd(sip_msg_tcpconn(msg));
    auto it = tcpConns.find(fd);
    if (it != tcpConns.end() && it->second.ep == &ep)
        it->second.lastActiveNs = NowNs();
    else
        ScheduleTcpScan(); // not counted yet
}

void Impl::ApplyChoice(CallRt& c)
{
    sockaddr_storage peer{};
    socklen_t len = 0;
    TakeLatch(c);
    if (!ToSockaddr(c.choice.remoteAddress, c.choice.remotePort, &peer, &len)) {
        c.choice.sendAudio = false; // "0.0.0.0" parses; anything else stops our sending
    } else if (!c.latched || !SameAddress(peer, c.sdpPeer)) {
        // The SDP's address; a new one (re-INVITE) ends the latch, and the
        // first RTP of the signalling peer's host is latched again.
        c.peer = peer;
        c.peerLen = len;
        c.sdpPeer = peer;
        c.latched = false;
    }
    std::lock_guard lk(c.media->mu);
    c.media->peer = c.peer;
    c.media->peerLen = c.peerLen;
    c.media->sendAudio = c.choice.sendAudio;
    c.media->law = c.choice.law;
    c.media->payloadType = c.choice.payloadType;
    c.media->telephoneEventPt = c.choice.telephoneEventPt;
    c.media->symmetric = c.symmetric;
    c.media->signalPeer = c.signalPeer;
    c.media->latched = c.latched;
    ++c.media->version;
}

// Only builds the SDP text; the overload below sends it. Both the first answer and OfferHandler
// use it.
std::string Impl::Answer(CallRt& c)
{
    return BuildSdpAnswer(c.offer, c.choice, c.localAddress, c.media->localPort, c.sdpId, c.sdpVersion);
}

void Impl::Answer(LineRt& l, std::uint64_t id)
{
    CallRt* c = l.call.get();
    if (!c || c->id != id || c->phase != CallRt::Phase::Ringing)
        return;
    const std::string sdp = Answer(*c);
    struct mbuf* mb = mbuf_alloc(sdp.size());
    if (!mb)
        return;
    mbuf_write_str(mb, sdp.c_str());
    mbuf_set_pos(mb, 0);
    std::string timer;
    if (c->sessionExpiresS > 0) {
        timer = "Session-Expires: " + std::to_string(c->sessionExpiresS) + ";refresher=uac\r\n";
        if (c->peerSupportsTimer)
            timer += "Require: timer\r\n";
    }
    const int e = sipsess_answer(c->sess, 200, "OK", mb, "Allow: %s\r\n%s", kAllow, timer.c_str());
    mem_deref(mb);
    if (e) {
        FarEndGone(c, std::string("answer failed: ") + std::strerror(e));
        return;
    }
    c->phase = CallRt::Phase::Answered;
    ApplyChoice(*c);
    tmr_start(&c->rtcpTmr, kRtcpIntervalMs, RtcpTimer, c);
    if (c->sessionExpiresS > 0)
        tmr_start(&c->sessionTmr, static_cast<std::uint64_t>(c->sessionExpiresS) * 1000, SessionExpired, c);
    l.link->SetMedia(c->media);
}

void Impl::EndCall(LineRt& l, bool rejectIfRinging)
{
    std::unique_ptr<CallRt> c = std::move(l.call);
    if (!c)
        return;
    tmr_cancel(&c->sessionTmr);
    tmr_cancel(&c->rtcpTmr);
    if (c->media) {
        if (c->listening) {
            if (c->phase != CallRt::Phase::Ringing)
                SendRtcp(*c, true);
            if (c->rtpWatched)
                fd_close(c->media->rtpFd);
            fd_close(c->media->rtcpFd);
            c->listening = false;
            c->rtpWatched = false;
        }
        std::lock_guard lk(c->media->mu);
        c->media->ended = true;
        c->media->sendAudio = false;
        ++c->media->version;
    }
    if (c->sess && c->phase == CallRt::Phase::Ringing && rejectIfRinging)
        sipsess_reject(c->sess, 480, "Temporarily Unavailable", nullptr);
    c->ended = true;
    graveyard.push_back(std::move(c));
    tmr_start(&reapTmr, 0, Reap, this);
}

void Impl::HangUp(LineRt& l, std::uint64_t id)
{
    // The far end had left already and the port now confirms it. There is nothing to send, and the
    // line can take calls again.
    if (l.goneCall == id) {
        l.goneCall = 0;
        return;
    }
    // An id that fits neither case belongs to an older call and is ignored.
    if (l.call && l.call->id == id)
        EndCall(l, true);
}

void Impl::OnCommand(int id, CommandData* d)
{
    // Takes ownership first, so each return below frees the data.
    std::unique_ptr<CommandData> own(d);
    if (id == kStop) {
        BeginStop();
        return;
    }
    if (stopping || !d)
        return;
    auto it = byPort.find(d->port);
    if (it == byPort.end())
        return;
    LineRt& l = rt[static_cast<std::size_t>(it->second)];
    if (id == kAnswer)
        Answer(l, d->call);
    else if (id == kHangUp)
        HangUp(l, d->call);
}

void Impl::ScheduleRegister(Endpoint& ep, int delayS)
{
    tmr_start(&ep.regTmr, static_cast<std::uint64_t>(delayS) * 1000, RegisterTimer, &ep);
}

void Impl::StartRegister(Endpoint& ep)
{
    LineRt& l = rt[static_cast<std::size_t>(ep.lines.front())];
    const SipLineSettings& s = ep.s;
    // The password file is read at every attempt: a file refused before
    // (not private) or changed since is taken as it is now.
    std::fill(ep.password.begin(), ep.password.end(), '\0');
    ep.password.clear();
    std::string why;
    if (!ReadPasswordFile(s.passwordFile, &ep.password, &why)) {
        SetStatus(l, false, "not registered: " + why + "; next attempt in " + std::to_string(ep.backoffS) + " s");
        ScheduleRegister(ep, ep.backoffS);
        ep.backoffS = std::min(ep.backoffS * 2, kMaxBackoffS);
        return;
    }
    ep.authTries = 0;
    ep.staleTries = 0;
    ep.answeredChallenge = ep.challenges;
    std::string host = s.registrar;
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos &&
                                      std::count(host.begin(), host.end(), ':') == 1)
        host = host.substr(0, colon);
    const std::string domain = s.domain.empty() ? host : s.domain;
    std::string reguri = "sip:" + s.registrar;
    if (!s.udp)
        reguri += ";transport=tcp";
    const std::string aor = "sip:" + s.user + "@" + domain;
    const int e = sipreg_register(&ep.reg, ep.sip, reguri.c_str(), aor.c_str(), nullptr, aor.c_str(),
                                  static_cast<std::uint32_t>(s.registerExpiresS), s.user.c_str(), nullptr, 0, 0,
                                  AuthHandler, &ep, false, RegisterResponse, &ep, nullptr, "Allow: %s\r\n", kAllow);
    if (e) {
        SetStatus(l, false, "registration at " + s.registrar + " could not start (" + std::strerror(e) +
                                "); next attempt in " + std::to_string(ep.backoffS) + " s");
        ScheduleRegister(ep, ep.backoffS);
        ep.backoffS = std::min(ep.backoffS * 2, kMaxBackoffS);
    } else if (!l.usable) {
        SetStatus(l, false, "registering at " + s.registrar);
    }
}

bool Impl::Setup(std::string* error)
{
    // The poll table must hold every line's sockets and two per call.
    const int wanted = 256 + 8 * static_cast<int>(setups.size());
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < static_cast<rlim_t>(wanted) && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(wanted));
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    SetupFdBudget();
    if (int e = mqueue_alloc(&mq, MqueueHandler, this)) {
        *error = std::string("command queue: ") + std::strerror(e);
        return false;
    }
    tmr_init(&reapTmr);
    tmr_init(&stopTmr);
    tmr_init(&tcpScanTmr);
    // Lines with the same listening address share it (a group of lines of
    // one gateway or PBX); a registered line has its own stack.
    rt.resize(setups.size());
    std::map<std::string, Endpoint*> shared;
    for (std::size_t i = 0; i < setups.size(); ++i) {
        LineRt& l = rt[i];
        l.link = setups[i].link;
        l.s = setups[i].settings;
        byPort[l.link->Port()] = static_cast<int>(i);
        const std::string key = l.s.listenAddress + "|" + std::to_string(l.s.listenPort) + "|" +
                                (l.s.udp ? "u" : "") + (l.s.tcp ? "t" : "");
        Endpoint* ep = nullptr;
        if (l.s.mode == SipMode::Listen) {
            auto it = shared.find(key);
            if (it != shared.end())
                ep = it->second;
        }
        if (!ep) {
            auto owned = std::make_unique<Endpoint>();
            ep = owned.get();
            ep->impl = this;
            ep->s = l.s;
            tmr_init(&ep->regTmr);
            ep->backoffS = l.s.registerRetryS;
            endpoints.push_back(std::move(owned));
            if (l.s.mode == SipMode::Listen)
                shared[key] = ep;
        }
        ep->lines.push_back(static_cast<int>(i));
        ep->allow.insert(ep->allow.end(), l.s.allow.begin(), l.s.allow.end());
        ep->trust.insert(ep->trust.end(), l.s.trustIdentity.begin(), l.s.trustIdentity.end());
        l.ep = ep;
    }
    for (auto& owned : endpoints) {
        Endpoint& ep = *owned;
        const std::string where = ep.s.listenAddress + ":" + std::to_string(ep.s.listenPort);
        struct sa dns[4];
        std::uint32_t dnsCount = 4;
        char domain[64] = {};
        if (ep.s.mode == SipMode::Register && dns_srv_get(domain, sizeof domain, dns, &dnsCount) == 0 && dnsCount)
            dnsc_alloc(&ep.dnsc, nullptr, dns, dnsCount);
        if (int e = sip_alloc(&ep.sip, ep.dnsc, 32, 32, 32, "Pelmora", ExitHandler, &ep)) {
            *error = std::string("SIP stack: ") + std::strerror(e);
            return false;
        }
        if (ep.s.mode == SipMode::Register) {
            sip_set_trace_handler(ep.sip, TraceHandler);
            // Register mode: the registrar's addresses may send us calls, and
            // "any" as the local address means the one toward the registrar
            // (libre's transports need an address of their own).
            std::string registrarAddress;
            std::string host = ep.s.registrar;
            std::string port = "5060";
            if (!host.empty() && host[0] == '[') {
                auto close = host.find(']');
                if (close + 1 < host.size() && host[close + 1] == ':')
                    port = host.substr(close + 2);
                host = host.substr(1, close - 1);
            } else if (std::count(host.begin(), host.end(), ':') == 1) {
                port = host.substr(host.find(':') + 1);
                host = host.substr(0, host.find(':'));
            }
            struct addrinfo hints {};
            hints.ai_socktype = SOCK_DGRAM;
            struct addrinfo* res = nullptr;
            if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
                for (auto* a = res; a; a = a->ai_next) {
                    char buf[INET6_ADDRSTRLEN] = {};
                    const void* p = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
                    AddressRange r;
                    if (inet_ntop(a->ai_family, p, buf, sizeof buf) && ParseAddressRange(buf, &r)) {
                        ep.allow.push_back(r);
                        ep.trust.push_back(r);
                        if (registrarAddress.empty())
                            registrarAddress = buf;
                    }
                }
                ::freeaddrinfo(res);
            }
            if (ep.s.listenAddress == "0.0.0.0" || ep.s.listenAddress == "::") {
                if (registrarAddress.empty()) {
                    // Not fatal for the other lines: this one is unusable.
                    SetStatus(rt[static_cast<std::size_t>(ep.lines.front())], false,
                              "not registered: the registrar " + ep.s.registrar + " has no address");
                    continue;
                }
                ep.s.listenAddress = LocalToward(registrarAddress);
            }
        }
        struct sa laddr;
        if (sa_set_str(&laddr, ep.s.listenAddress.c_str(), static_cast<std::uint16_t>(ep.s.listenPort))) {
            *error = "listen address " + where + " is not numeric";
            return false;
        }
        if (ep.s.udp) {
            if (int e = sip_transp_add(ep.sip, SIP_TRANSP_UDP, &laddr)) {
                *error = "cannot listen on " + where + " (UDP): " + std::strerror(e);
                return false;
            }
            SendProbe(ep);
        }
        if (ep.s.tcp) {
            // With UDP on a free port (0), TCP takes the same number.
            struct sa tcpaddr = laddr;
            if (ep.s.udp && ep.s.listenPort == 0) {
                struct sa bound;
                if (sip_transp_laddr(ep.sip, &bound, SIP_TRANSP_UDP, nullptr) == 0)
                    sa_set_port(&tcpaddr, sa_port(&bound));
            }
            if (int e = sip_transp_add(ep.sip, SIP_TRANSP_TCP, &tcpaddr)) {
                *error = "cannot listen on " + where + " (TCP): " + std::strerror(e);
                return false;
            }
            WatchTcp(ep);
            if (!ep.tcpListening) {
                *error = "cannot watch the TCP connections on " + where;
                return false;
            }
            tmr_start(&tcpScanTmr, kTcpCheckMs, TcpScanTimer, this);
        }
        // Our checks come first, then the sessions.
        if (int e = sip_listen(&ep.lsnr, ep.sip, true, RequestHandler, &ep)) {
            *error = std::string("SIP listener: ") + std::strerror(e);
            return false;
        }
        if (int e = sipsess_listen(&ep.sock, ep.sip, 32, ConnectHandler, &ep)) {
            *error = std::string("SIP sessions: ") + std::strerror(e);
            return false;
        }
        if (ep.s.mode == SipMode::Listen) {
            // One status line for the group of lines on this address.
            const std::string text =
                "listening on " + where + (ep.s.allowText.empty() ? " (no peer allowed)" : " for " + ep.s.allowText);
            for (int i : ep.lines)
                SetStatus(rt[static_cast<std::size_t>(i)], true, text, false);
            const int first = rt[static_cast<std::size_t>(ep.lines.front())].link->Port();
            const int last = rt[static_cast<std::size_t>(ep.lines.back())].link->Port();
            Log((ep.lines.size() == 1 ? "line " + std::to_string(first)
                                      : "lines " + std::to_string(first) + "-" + std::to_string(last) + " (" +
                                            std::to_string(ep.lines.size()) + ")") +
                ": " + text);
            continue;
        }
        StartRegister(ep);
    }
    return true;
}

// A request to our own UDP transport, from its own address: its arrival
// (RequestHandler) gives libre's UDP socket, to check the datagrams on
// before libre decodes them.  No answer is sent.
void Impl::SendProbe(Endpoint& ep)
{
    struct sa bound;
    if (sip_transp_laddr(ep.sip, &bound, SIP_TRANSP_UDP, nullptr) != 0)
        return;
    const int fd = ::socket(sa_af(&bound), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct sa from = bound;
    sa_set_port(&from, 0);
    if (::bind(fd, &from.u.sa, from.len) == 0) {
        char text[512];
        const int n = re_snprintf(text, sizeof text,
                                  "OPTIONS sip:probe@%J SIP/2.0\r\nVia: SIP/2.0/UDP %j;branch=z9hG4bKprobe\r\n"
                                  "From: <sip:probe@%j>;tag=probe\r\nTo: <sip:probe@%j>\r\nCall-ID: %s\r\n"
                                  "CSeq: 1 OPTIONS\r\nMax-Forwards: 0\r\nContent-Length: 0\r\n\r\n",
                                  &bound, &bound, &bound, &bound, kProbeCallId);
        if (n > 0)
            ::sendto(fd, text, static_cast<std::size_t>(n), MSG_DONTWAIT, &bound.u.sa, bound.len);
    }
    ::close(fd);
}

void Impl::BeginStop()
{
    if (stopping)
        return;
    stopping = true;
    for (auto& l : rt)
        EndCall(l, true);
    Reap(this); // the BYEs go now, before the stacks close
    closing = 0;
    tmr_cancel(&tcpScanTmr);
    for (auto& ep : endpoints) {
        tmr_cancel(&ep->regTmr);
        UnwatchTcp(*ep);
        ep->udpCheck = static_cast<struct udp_helper*>(mem_deref(ep->udpCheck));
        ep->reg = static_cast<struct sipreg*>(mem_deref(ep->reg)); // un-REGISTER when registered
        ep->sock = static_cast<struct sipsess_sock*>(mem_deref(ep->sock));
        // The request listener stays until the stack closes (Finish): what
        // arrives meanwhile is told 503 (RequestHandler).
        if (ep->sip) {
            ++closing;
            sip_close(ep->sip, false); // the exit handler runs once the last transaction ended
        }
    }
    if (closing == 0)
        re_cancel();
    else
        tmr_start(&stopTmr, kStopGraceMs, StopTimeout, this);
}

void Impl::Finish()
{
    Reap(this);
    for (auto& l : rt)
        l.call.reset();
    tmr_cancel(&reapTmr);
    tmr_cancel(&stopTmr);
    tmr_cancel(&tcpScanTmr);
    if (spareFd >= 0)
        ::close(spareFd);
    spareFd = -1;
    for (auto& ep : endpoints) {
        tmr_cancel(&ep->regTmr);
        UnwatchTcp(*ep);
        ep->udpCheck = static_cast<struct udp_helper*>(mem_deref(ep->udpCheck));
        ep->reg = static_cast<struct sipreg*>(mem_deref(ep->reg));
        ep->sock = static_cast<struct sipsess_sock*>(mem_deref(ep->sock));
        ep->lsnr = static_cast<struct sip_lsnr*>(mem_deref(ep->lsnr));
        if (ep->sip)
            sip_close(ep->sip, true);
        ep->sip = static_cast<struct sip*>(mem_deref(ep->sip));
        ep->dnsc = static_cast<struct dnsc*>(mem_deref(ep->dnsc));
        std::fill(ep->password.begin(), ep->password.end(), '\0');
    }
    endpoints.clear();
    {
        std::lock_guard lk(postMu);
        accepting = false;
        mq = static_cast<struct mqueue*>(mem_deref(mq));
    }
}

void Impl::Run()
{
    std::string error;
    RouteLibreNotes(this);
    bool ok = libre_init() == 0;
    if (!ok)
        error = "libre could not start";
    if (ok)
        ok = Setup(&error);
    {
        std::lock_guard lk(postMu);
        accepting = ok;
    }
    {
        std::lock_guard lk(startMu);
        startDone = true;
        startOk = ok;
        startError = error;
    }
    startCv.notify_all();
    if (ok)
        re_main(nullptr);
    Finish();
    libre_close();
    RouteLibreNotes(nullptr);
}

// ---------------------------------------------------------- the agent ----

SipAgent::SipAgent(std::vector<LineSetup> lines, std::string logPrefix) : impl_(new Impl)
{
    impl_->setups = std::move(lines);
    impl_->logPrefix = std::move(logPrefix);
}

// The thread uses impl_ throughout, so it has to be joined before impl_ goes away.
SipAgent::~SipAgent() { Stop(); }

void SipAgent::SetLogSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard lk(impl_->logMu);
    impl_->logSink = std::move(sink);
}

// Waits until Setup is through, so listening errors reach the caller here. Registration goes on
// after the return and shows in the link's events. A second call while running returns true and
// changes nothing.
bool SipAgent::Start(std::string* error)
{
    if (impl_->thread.joinable())
        return true;
    // No lock is needed, as the thread does not exist yet.
    impl_->startDone = false;
    impl_->thread = std::thread([this] { impl_->Run(); });
    std::unique_lock lk(impl_->startMu);
    impl_->startCv.wait(lk, [&] { return impl_->startDone; });
    if (!impl_->startOk) {
        lk.unlock();
        // A failed start does not enter the loop, so the thread ends by itself and a later Start
        // may try again.
        impl_->thread.join();
        if (error)
            *error = impl_->startError;
        return false;
    }
    return true;
}

// May be called from any thread. False before the start is complete and after Finish has taken the
// queue.
bool SipAgent::Post(int command, int port, std::uint64_t call)
{
    std::lock_guard lk(impl_->postMu);
    if (!impl_->accepting || !impl_->mq)
        return false;
    auto* d = new CommandData{port, call};
    if (mqueue_push(impl_->mq, command, d) != 0) {
        delete d; // the data stays ours when the push fails
        return false;
    }
    return true;
}

// Returns at once and drops the result of Post; what comes of it shows in the link's events. The
// same holds for HangUp.
void SipAgent::Answer(int port, std::uint64_t call) { Post(kAnswer, port, call); }
void SipAgent::HangUp(int port, std::uint64_t call) { Post(kHangUp, port, call); }

// Waits for the thread, so it must not be called on the SIP thread, for instance from onEvent or
// the log sink. Further calls do nothing.
void SipAgent::Stop()
{
    if (!impl_->thread.joinable())
        return;
    Post(kStop, 0, 0);
    impl_->thread.join();
}

// ---------------------------------------------------- the media thread ----

void MediaEnd::Attach(std::shared_ptr<MediaStream> m)
{
    media_ = std::move(m);
    if (readsSocket_ && media_) {
        int expected = MediaStream::kSipThreadReads;
        media_->reader.compare_exchange_strong(expected, MediaStream::kMediaAsks, std::memory_order_acq_rel);
    }
    jb_.Reset();
    drained_ = false;
    havePhase_ = false;
    version_ = ~0ull;
    ended_ = false;
    first_ = true;
    std::random_device rd;
    seq_ = static_cast<std::uint16_t>(rd());
    ts_ = rd();
}

// If this was the last reference, the sockets close here.
void MediaEnd::Detach()
{
    media_.reset();
    taken_.clear();
    send_ = false;
}

void MediaEnd::Receive(std::int16_t* out, std::int64_t frame)
{
    if (!media_) {
        std::fill(out, out + kFrameSamples, std::int16_t{0});
        return;
    }
    {
        std::unique_lock lk(media_->mu, std::try_to_lock);
        if (lk.owns_lock()) {
            while (!media_->inbound.empty()) {
                taken_.push_back(std::move(media_->inbound.front()));
                media_->inbound.pop_front();
            }
            if (media_->version != version_) {
                version_ = media_->version;
                peer_ = media_->peer;
                peerLen_ = media_->peerLen;
                send_ = media_->sendAudio;
                law_ = media_->law;
                pt_ = media_->payloadType;
                telephoneEventPt_ = media_->telephoneEventPt;
                symmetric_ = media_->symmetric;
                signalPeer_ = media_->signalPeer;
                latched_ = media_->latched;
            }
            ended_ = media_->ended;
        }
    }
    for (auto& p : taken_)
        jb_.Put(p.timestamp, p.samples, p.arrivalNs);
    taken_.clear();
    // How late this frame is taken: its phase against the earliest seen.
    const std::int64_t now = NowNs();
    std::int64_t lateNs = 0;
    if (frame >= 0) {
        const std::int64_t phase = now - frame * kFrameNs;
        if (!havePhase_ || phase < duePhaseNs_) {
            duePhaseNs_ = phase;
            havePhase_ = true;
        }
        lateNs = std::min<std::int64_t>(phase - duePhaseNs_, kMaxLateNs);
    }
    // What the socket holds is stamped as read when the frame was due:
    // waiting for a late reader is no jitter of the network.  Once the
    // stream has ended, the socket is read one last time: what the caller
    // sent before its hang-up is still played.
    if (readsSocket_ && !drained_ && media_->reader.load(std::memory_order_acquire) == MediaStream::kMediaThreadReads)
        ReadSocket(now - lateNs);
    if (ended_) {
        drained_ = true;
        jb_.SetEnded();
    }
    jb_.Get(out, static_cast<int>(lateNs * kSampleRateHz / 1'000'000'000));
}

void MediaEnd::Latch(const sockaddr_storage& from, socklen_t len)
{
    // Symmetric RTP on the media thread: the stream's peer moves here (for
    // sending too), told to the SIP thread under the stream's lock; when
    // the lock is busy, a later packet latches.
    std::unique_lock lk(media_->mu, std::try_to_lock);
    if (!lk.owns_lock() || media_->version != version_)
        return;
    media_->peer = from;
    media_->peerLen = len;
    media_->latched = true;
    version_ = ++media_->version;
    peer_ = from;
    peerLen_ = len;
    latched_ = true;
}

void MediaEnd::ReadSocket(std::int64_t arrivalNs)
{
    // What arrived since the last frame, a few datagrams per system call,
    // straight into the jitter buffer (from the call's peer only, only the
    // chosen payload type; telephone-event and comfort noise are accepted
    // and not played).
    constexpr int kBatch = 8;
    struct Slot {
        std::uint8_t data[kRtpHeaderBytes + kMaxPayloadBytes + 64];
        sockaddr_storage from;
    };
    static thread_local Slot slots[kBatch];
    static thread_local std::int16_t samples[kMaxPayloadBytes];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (int round = 0; round < kMaxReadsPerWake / kBatch; ++round) {
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {slots[i].data, sizeof slots[i].data};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &slots[i].from;
            msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
        }
        const int n = ::recvmmsg(media_->rtpFd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return;
        for (int i = 0; i < n; ++i) {
            RtpPacket p;
            const std::span<const std::uint8_t> datagram(slots[i].data, msgs[i].msg_len);
            if (symmetric_ && !latched_ && !SameAddress(slots[i].from, peer_) && SameHost(slots[i].from, signalPeer_) &&
                ParseRtp(datagram, &p) && p.payloadType == pt_ && !p.payload.empty())
                Latch(slots[i].from, msgs[i].msg_hdr.msg_namelen);
            const bool fromPeer = peerLen_ > 0 && SameAddress(slots[i].from, peer_);
            if (!fromPeer || !ParseRtp(datagram, &p) ||
                p.payloadType != pt_ || p.payload.empty() || p.payload.size() > kMaxPayloadBytes) {
                if (!fromPeer || p.payloadType != telephoneEventPt_)
                    media_->refusedPackets.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            NoteReceived(media_->reception, p);
            G711Decode(law_, p.payload, samples);
            jb_.Put(p.timestamp, std::span<const std::int16_t>(samples, p.payload.size()), arrivalNs);
            media_->receivedPackets.fetch_add(1, std::memory_order_relaxed);
        }
        if (n < kBatch)
            return;
    }
}

void MediaEnd::Send(const std::int16_t* in)
{
    // While sending is off, sequence number and timestamp stand still as well. Before the first
    // settings are copied, send_ or peerLen_ keeps packets back.
    if (!media_ || !send_ || ended_ || peerLen_ == 0)
        return;
    std::uint8_t pkt[kRtpHeaderBytes + kFrameSamples];
    WriteRtpHeader(pkt, first_, pt_, seq_, ts_, media_->ssrc);
    G711Encode(law_, std::span<const std::int16_t>(in, kFrameSamples), pkt + kRtpHeaderBytes);
    ::sendto(media_->rtpFd, pkt, sizeof pkt, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer_),
             peerLen_);
    // The result of sendto is not looked at: a packet the kernel would not take is lost like one
    // lost on the way, and the numbers still move on.
    first_ = false;
    ++seq_;
    // The stamp of the packet just sent, stored before ts_ advances, for the next report of
    // SendRtcp.
    media_->lastTimestamp.store(ts_, std::memory_order_relaxed);
    // The RTP clock counts samples, so it moves by one frame; sequence number and timestamp both
    // wrap around by unsigned arithmetic.
    ts_ += kFrameSamples;
    media_->sentPackets.fetch_add(1, std::memory_order_relaxed);
    media_->sentOctets.fetch_add(kFrameSamples, std::memory_order_relaxed);
}

} // namespace norvakctl::sip
