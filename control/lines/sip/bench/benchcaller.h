// benchcaller.h - what the SIP benches' own callers share: UDP sockets on
// loopback, a header of a SIP message read, the texts of the INVITE, the ACK
// of its 200 OK and the 200 OK of a BYE, the caller's threads kept off the
// measured core, and the CPU time of the threads pinned to that core.
//
// Used by sip_capacity_bench (the control alone) and program_sip_bench (the
// whole program); each keeps its own caller (its calls, its voice, its RTP).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sipbench {

// A UDP socket bound to 127.0.0.1:port (rcvbuf: its receive buffer, 0 for
// the system's); -1 when it cannot be bound.
inline int Udp(int port, int rcvbuf = 0)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One datagram to 127.0.0.1:port, without waiting.
inline void SendTo(int fd, const void* data, std::size_t n, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The value of header `name` of SIP message m (its first line excluded),
// empty when it has none.
inline std::string Header(const std::string& m, const std::string& name)
{
    const auto at = m.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return {};
    auto v = m.substr(at + 3 + name.size(), m.find("\r\n", at + 2) - at - 3 - name.size());
    while (!v.empty() && v[0] == ' ')
        v.erase(0, 1);
    return v;
}

// An INVITE from 127.0.0.1:callerSipPort with a PCMU offer (20 ms frames)
// to receive at 127.0.0.1:rtpPort; id is its Call-ID, branch and From tag.
inline std::string InviteText(const std::string& id, const std::string& requestUri, const std::string& fromUri,
                              const std::string& toUri, int callerSipPort, int rtpPort)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                            std::to_string(rtpPort) + " RTP/AVP 0\r\na=ptime:20\r\n";
    return "INVITE " + requestUri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(callerSipPort) +
           ";branch=z9hG4bK" + id + "\r\nMax-Forwards: 70\r\nFrom: <" + fromUri + ">;tag=" + id + "\r\nTo: <" + toUri +
           ">\r\nCall-ID: " + id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:caller@127.0.0.1:" +
           std::to_string(callerSipPort) + ">\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// The URI of message m's Contact header (between its angle brackets).
inline std::string ContactUri(const std::string& m)
{
    const std::string contact = Header(m, "Contact");
    return contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
}

// The ACK of ok, a 200 OK to an INVITE, sent to contact (its Contact URI).
inline std::string AckText(const std::string& ok, const std::string& contact, int callerSipPort)
{
    const std::string id = Header(ok, "Call-ID");
    return "ACK " + contact + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(callerSipPort) +
           ";branch=z9hG4bKack" + id + "\r\nMax-Forwards: 70\r\nFrom: " + Header(ok, "From") +
           "\r\nTo: " + Header(ok, "To") + "\r\nCall-ID: " + id + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
}

// The 200 OK of bye, a BYE.
inline std::string ByeOkText(const std::string& bye)
{
    return "SIP/2.0 200 OK\r\nVia: " + Header(bye, "Via") + "\r\nFrom: " + Header(bye, "From") +
           "\r\nTo: " + Header(bye, "To") + "\r\nCall-ID: " + Header(bye, "Call-ID") +
           "\r\nCSeq: " + Header(bye, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
}

// Thread t on every core but cpu (on a machine of one core: on the other of two).
inline void PinElsewhere(pthread_t t, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    for (int c = 0; c < std::max(n, 2); ++c)
        if (c != cpu)
            CPU_SET(c, &set);
    pthread_setaffinity_np(t, sizeof set, &set);
}

// utime + stime (fields 14, 15) of a /proc stat file, in seconds.
inline double StatCpuSeconds(const std::string& path)
{
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's threads that may run on `cpu` only (the
// measured ones; the caller's threads run elsewhere).
inline double PinnedCpuSeconds(int cpu)
{
    double total = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d)
        return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(std::atoi(e->d_name), sizeof set, &set) != 0 || CPU_COUNT(&set) != 1 ||
            !CPU_ISSET(cpu, &set))
            continue;
        total += StatCpuSeconds(std::string("/proc/self/task/") + e->d_name + "/stat");
    }
    ::closedir(d);
    return total;
}

// A caller's sockets and threads: one SIP socket, an RTP socket per call
// (call i at rtpBase + 2 i), a receiving and a sending thread kept off the
// measured core.  Destroyed, it stops and joins the threads, then closes the
// sockets: a caller that holds it as its last member keeps what the threads
// use until they are gone.
class CallerSockets {
public:
    CallerSockets(int calls, int sipPort, int sipRcvbuf, int rtpBase, int rtpRcvbuf)
        : rtpFd(static_cast<std::size_t>(calls), -1)
    {
        sipFd = Udp(sipPort, sipRcvbuf);
        for (int i = 0; i < calls; ++i)
            rtpFd[static_cast<std::size_t>(i)] = Udp(rtpBase + 2 * i, rtpRcvbuf);
    }
    ~CallerSockets()
    {
        stop_ = true;
        if (rx_.joinable())
            rx_.join();
        if (tx_.joinable())
            tx_.join();
        for (int fd : rtpFd)
            if (fd >= 0)
                ::close(fd);
        if (sipFd >= 0)
            ::close(sipFd);
    }
    CallerSockets(const CallerSockets&) = delete;
    CallerSockets& operator=(const CallerSockets&) = delete;

    bool Ok() const
    {
        return sipFd >= 0 && std::all_of(rtpFd.begin(), rtpFd.end(), [](int fd) { return fd >= 0; });
    }
    // The two threads, on every core but notCpu.  The sender keeps its
    // 20 ms at the lowest real-time priority where the system allows it:
    // the callers stand for a steady network, so that what is measured is
    // the answering side, not a sender held up by the machine's other work.
    void Start(std::function<void()> receive, std::function<void()> send, int notCpu)
    {
        rx_ = std::thread(std::move(receive));
        tx_ = std::thread(std::move(send));
        PinElsewhere(rx_.native_handle(), notCpu);
        PinElsewhere(tx_.native_handle(), notCpu);
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        pthread_setschedparam(tx_.native_handle(), SCHED_FIFO, &param); // refused: normal scheduling
    }
    bool Stopping() const { return stop_; }
    // The next SIP message within 50 ms into *m; false when none came.
    bool NextSip(std::vector<char>& buf, std::string* m) const
    {
        pollfd p{sipFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            return false;
        const ssize_t n = ::recv(sipFd, buf.data(), buf.size(), 0);
        if (n <= 0)
            return false;
        m->assign(buf.data(), static_cast<std::size_t>(n));
        return true;
    }

    int sipFd = -1;
    std::vector<int> rtpFd;

private:
    std::atomic<bool> stop_{false};
    std::thread rx_, tx_;
};

} // namespace sipbench
