// rawua.h - a SIP peer made of raw datagrams, for tests that need to send
// exactly the message they mean (malformed ones too) and see every answer.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norvakctl::sip::test {

class RawUdp {
public:
    RawUdp(const std::string& address, int port);
    ~RawUdp();
    bool Ok() const { return fd_ >= 0; }
    int Port() const { return port_; }
    const std::string& Address() const { return address_; }
    void SendTo(const void* data, std::size_t size, const std::string& address, int port);
    void SendTo(const std::string& text, const std::string& address, int port)
    {
        SendTo(text.data(), text.size(), address, port);
    }
    // One datagram within timeoutMs; false when none.
    bool Receive(std::vector<std::uint8_t>* out, int timeoutMs, std::string* fromAddress = nullptr,
                 int* fromPort = nullptr);

private:
    int fd_ = -1;
    int port_ = 0;
    std::string address_;
};

// A caller over UDP: builds INVITE, ACK, BYE, CANCEL of one dialog.
class RawCaller {
public:
    RawCaller(const std::string& address, int sipPort, int rtpPort, const std::string& target = "127.0.0.1",
              int targetPort = 5060);

    RawUdp sip;
    RawUdp rtp;

    std::string callId;
    std::string fromTag = "caller1";
    std::string from;        // the From's name-addr; empty: <sip:caller@ADDRESS>
    std::string toTag;       // from the answer
    std::string remoteUri;   // the answer's Contact
    int cseq = 1;
    std::string inviteBranch;

    static std::string Offer(const std::string& address, int rtpPort, const std::string& formats = "0 8 101",
                             const std::string& direction = "sendrecv");
    std::string Invite(const std::string& extraHeaders = "", const std::string& sdp = "__offer__");
    std::string Ack() const;
    std::string Bye();
    std::string Cancel() const;
    std::string ReInvite(const std::string& sdp);
    void Send(const std::string& m) { sip.SendTo(m, target_, targetPort_); }

    // Waits for a message whose first line contains `what` ("SIP/2.0 180",
    // "BYE sip:"); false when none came in time.  Responses with a 200 to an
    // INVITE update toTag and remoteUri.
    bool WaitFor(const std::string& what, std::string* msg = nullptr, int timeoutMs = 3000);
    // Answers a request in msg with 200 OK (BYE from the line).
    void Reply200(const std::string& request);

    static std::string Header(const std::string& msg, const std::string& name);
    static std::string Body(const std::string& msg);
    static int Status(const std::string& msg);

private:
    // The request line and the headers that every request of the call has,
    // up to its CSeq (the current one, with the method); To with the line's
    // tag when toTagged.
    std::string Request(const std::string& method, const std::string& uri, const std::string& branch,
                        bool toTagged) const;

    std::string target_;
    int targetPort_;
    std::string address_;
    int sipPort_;
    int rtpPort_;
    int branchCounter_ = 0;
};

} // namespace norvakctl::sip::test
