/*
 * Plays the caller's side of SIP over plain IPv4 UDP sockets, with each message written out as
 * text so a test controls every byte. The building methods return the text and change only the
 * caller's own state; sending it is a separate step. WaitFor reads the answers and takes the
 * remote tag and contact from a 200 to an INVITE, and the later Ack, Bye and ReInvite are
 * addressed with them. So the order is Invite, WaitFor, Ack, and only then requests inside the
 * call.
 */
#include "control/lines/sip/tests/rawua.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

namespace norvakctl::sip::test {

RawUdp::RawUdp(const std::string& address, int port) : port_(port), address_(address)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // After a failed bind fd_ is -1: the destructor then closes nothing, and poll ignores a
    // negative descriptor, so Receive waits out its timeout and returns false.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // With port 0 the kernel picks a free port at bind; reading it back makes port_ the real
    // number, which the Via and Contact headers need.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

RawUdp::~RawUdp()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void RawUdp::SendTo(const void* data, std::size_t size, const std::string& address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Waits for one datagram. On a timeout it returns false and leaves out as it was; an empty
// datagram counts as received and gives an empty vector.
bool RawUdp::Receive(std::vector<std::uint8_t>* out, int timeoutMs, std::string* fromAddress, int* fromPort)
{
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    // Larger than any IPv4 UDP payload, so no datagram is cut off; the vector shrinks to the
    // received size below.
    out->resize(65536);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const ssize_t n = ::recvfrom(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0)
        return false;
    out->resize(static_cast<std::size_t>(n));
    if (fromAddress) {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        *fromAddress = buf;
    }
    if (fromPort)
        *fromPort = ntohs(a.sin_port);
    return true;
}

RawCaller::RawCaller(const std::string& address, int sipPort, int rtpPort, const std::string& target, int targetPort)
    : sip(address, sipPort), rtp(address, rtpPort), target_(target), targetPort_(targetPort), address_(address),
      sipPort_(sipPort), rtpPort_(rtpPort)
{
    std::random_device rd;
    callId = std::to_string(rd()) + "@" + address;
    fromTag = "tag" + std::to_string(rd() % 100000);
}

std::string RawCaller::Offer(const std::string& address, int rtpPort, const std::string& formats,
                             const std::string& direction)
{
    // The rtpmap line for 101 is there whatever formats says, so a list such as "0 101" is needed
    // to really offer telephone events.
    return "v=0\r\no=- 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
           std::to_string(rtpPort) + " RTP/AVP " + formats +
           "\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:20\r\na=" + direction + "\r\n";
}

// Builds the start line and the headers shared by all requests. The blank line is left out, so the
// caller must add its own headers, Content-Length and the end of the header block. A non-empty
// from replaces the whole From value, but the tag is still appended.
std::string RawCaller::Request(const std::string& method, const std::string& uri, const std::string& branch,
                               bool toTagged) const
{
    std::string m = method + " " + uri + " SIP/2.0\r\n";
    m += "Via: SIP/2.0/UDP " + address_ + ":" + std::to_string(sip.Port()) + ";branch=" + branch + "\r\n";
    m += "Max-Forwards: 70\r\n";
    m += "From: " + (from.empty() ? "<sip:caller@" + address_ + ">" : from) + ";tag=" + fromTag + "\r\n";
    m += "To: <sip:line@" + target_ + ">" + (toTagged ? ";tag=" + toTag : "") + "\r\n";
    m += "Call-ID: " + callId + "\r\n";
    m += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    return m;
}

std::string RawCaller::Invite(const std::string& extra, const std::string& sdpIn)
{
    // The marker text stands for an offer with this caller's own address and RTP port; an empty
    // string gives an INVITE without a body.
    const std::string sdp = sdpIn == "__offer__" ? Offer(address_, rtpPort_) : sdpIn;
    // The counter gives each INVITE a new branch, hence a new transaction, while cseq stays as it
    // is. The branch is kept because Cancel must repeat it.
    inviteBranch = "z9hG4bK" + callId.substr(0, 6) + std::to_string(++branchCounter_);
    std::string m = Request("INVITE", "sip:line@" + target_ + ":" + std::to_string(targetPort_), inviteBranch, false);
    m += "Contact: <sip:caller@" + address_ + ":" + std::to_string(sip.Port()) + ">\r\n";
    m += extra;
    if (!sdp.empty())
        m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return m;
}

std::string RawCaller::Ack() const
{
    // Until a 200 has supplied a contact, the ACK goes to the target's plain URI. It carries the
    // current cseq, which must still be the INVITE's, so build it before Bye or ReInvite raises
    // the number.
    const std::string uri = remoteUri.empty() ? "sip:line@" + target_ : remoteUri;
    std::string m = Request("ACK", uri, "z9hG4bKack" + std::to_string(cseq) + callId.substr(0, 4), !toTag.empty());
    m += "Content-Length: 0\r\n\r\n";
    return m;
}

std::string RawCaller::Cancel() const
{
    // A CANCEL is matched to its INVITE by URI, branch, CSeq number and the untagged To, so all of
    // them repeat what Invite wrote.
    std::string m = Request("CANCEL", "sip:line@" + target_ + ":" + std::to_string(targetPort_), inviteBranch, false);
    m += "Content-Length: 0\r\n\r\n";
    return m;
}

std::string RawCaller::Bye()
{
    // Requests within a dialog need a rising CSeq. The URI and To tag come from the 200 that
    // WaitFor saw, so that must have happened first.
    ++cseq;
    std::string m = Request("BYE", remoteUri, "z9hG4bKbye" + std::to_string(cseq) + callId.substr(0, 4), true);
    m += "Content-Length: 0\r\n\r\n";
    return m;
}

std::string RawCaller::ReInvite(const std::string& sdp)
{
    ++cseq;
    // Storing the new branch replaces that of the first INVITE; the raised cseq is what the
    // following Ack will use.
    inviteBranch = "z9hG4bKre" + std::to_string(cseq) + callId.substr(0, 4);
    std::string m = Request("INVITE", remoteUri, inviteBranch, true);
    m += "Contact: <sip:caller@" + address_ + ":" + std::to_string(sip.Port()) + ">\r\n";
    m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return m;
}

// Returns the first header of that name, ignoring case and leading spaces, or an empty string. The
// search ends at the blank line, so body lines are never taken for headers.
std::string RawCaller::Header(const std::string& msg, const std::string& name)
{
    std::size_t at = 0;
    while (at < msg.size()) {
        auto end = msg.find("\r\n", at);
        if (end == std::string::npos || end == at)
            break;
        std::string line = msg.substr(at, end - at);
        at = end + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string n = line.substr(0, colon);
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v[0] == ' ')
                v.erase(0, 1);
            return v;
        }
    }
    return {};
}

std::string RawCaller::Body(const std::string& msg)
{
    auto at = msg.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : msg.substr(at + 4);
}

// Gives 0 for a request; "SIP/2.0 180 Ringing" gives 180, as atoi starts after the 8-character
// prefix and stops at the space.
int RawCaller::Status(const std::string& msg)
{
    if (msg.rfind("SIP/2.0 ", 0) != 0)
        return 0;
    return std::atoi(msg.c_str() + 8);
}

// Looks for what in the first line only, so both "180" and "BYE" work. Messages that don't match
// are consumed and dropped, and they don't extend the wait because the deadline is fixed at the
// start.
bool RawCaller::WaitFor(const std::string& what, std::string* out, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::uint8_t> d;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !sip.Receive(&d, static_cast<int>(left)))
            return false;
        std::string m(d.begin(), d.end());
        const std::string first = m.substr(0, m.find("\r\n"));
        // Done before the match, so the dialog is learned even from a 200 the test did not ask
        // for. The CSeq check keeps out a 200 to a BYE or CANCEL.
        if (Status(m) == 200 && Header(m, "CSeq").find("INVITE") != std::string::npos) {
            const std::string to = Header(m, "To");
            if (auto t = to.find("tag="); t != std::string::npos)
                toTag = to.substr(t + 4, to.find(';', t) == std::string::npos ? std::string::npos : to.find(';', t) - t - 4);
            const std::string contact = Header(m, "Contact");
            if (auto lt = contact.find('<'); lt != std::string::npos)
                remoteUri = contact.substr(lt + 1, contact.find('>') - lt - 1);
        }
        if (first.find(what) != std::string::npos) {
            if (out)
                *out = m;
            return true;
        }
    }
}

void RawCaller::Reply200(const std::string& req)
{
    std::string m = "SIP/2.0 200 OK\r\n";
    // The peer matches the response to its request by these headers, so they are echoed with their
    // values unchanged.
    for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"})
        m += std::string(h) + ": " + Header(req, h) + "\r\n";
    m += "Content-Length: 0\r\n\r\n";
    Send(m);
}

} // namespace norvakctl::sip::test
