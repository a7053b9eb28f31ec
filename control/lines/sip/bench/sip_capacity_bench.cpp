// sip_capacity_bench - how many simultaneous SIP calls a board of SIP lines
// keeps in real time with all of the control's threads on one core.
//
// The bench runs in a network namespace of its own (loopback only).  A
// caller of the bench's own, on the other cores, places N calls over UDP at
// 127.0.0.1:5060 (INVITE with a PCMU offer, ACK of the answer) and sends
// each call's RTP every 20 ms from the port its offer named (speech-like
// sound, encoded once).  The control answers every call the way the
// answering program does (through IDispatch, on the apartment thread): call
// progress in mode 4, silence detection, a long greeting played to the
// caller (RTP out), the caller recorded into a file of its own.  Once every
// call is recording the bench measures for a while: frames late, the media
// thread's time per frame, the CPU time of the control's threads (media
// thread, SIP thread, apartment) on their core, and that every call kept
// recording.  The control's threads are all pinned to one core (they are
// created by a thread pinned there); the caller's threads run elsewhere.
//
//   sip_capacity_bench [--calls N[,N...]] [--seconds S] [--cpu C]
#include "control/board/board.h"
#include "control/control.h"
#include "control/dsp/tonegen.h"
#include "control/lines/sip/bench/benchcaller.h"
#include "control/lines/sip/g711.h"
#include "control/lines/sip/rtp.h"
#include "control/lines/sip/tests/netns.h"
#include "control/media/wavwriter.h"
#include "control/bench/answering.h"
#include "platform/com/com.h"
#include "telephony/norvakInterface.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using norvak::Ev;
using norvak::Op;
using namespace std::chrono_literals;

namespace {

// Control and caller share the loopback address, so their ports must stay apart: RunOne gives the
// control 5060 and 20000-29999, and the caller takes 6000 and the even ports from 40000 up (call 3
// uses 40006).
constexpr int kCallerSipPort = 6000;
constexpr int kCallerRtpBase = 40000;

using capbench::AnsweringSink;
using capbench::Pump;
using sipbench::ByeOkText;
using sipbench::Header;
using sipbench::PinElsewhere;
using sipbench::PinnedCpuSeconds;
using sipbench::SendTo;
using sipbench::Udp;

// The bench's caller: N calls over one SIP socket, RTP from a socket per call.
class Callers {
public:
    explicit Callers(int calls)
        : calls_(calls), remotePort_(calls, 0), io_(calls, kCallerSipPort, 1 << 22, kCallerRtpBase, 4096)
    {
        // 30 s of speech-like sound, mu-law.
        norvakctl::SpeechLikeGenerator g(-18.0, 7, 400);
        auto pcm = g.Take(30 * 8000);
        voice_.resize(pcm.size());
        norvakctl::sip::G711Encode(norvakctl::sip::G711Law::Ulaw, pcm, voice_.data());
    }
    bool Ok() const { return io_.Ok(); }
    void Start(int cpu)
    {
        io_.Start([this] { Receive(); }, [this] { Send(); }, cpu);
    }
    void Invite(int i)
    {
        const std::string m = sipbench::InviteText("bench" + std::to_string(i), "sip:line@127.0.0.1:5060",
                                                   "sip:caller@127.0.0.1", "sip:line@127.0.0.1", kCallerSipPort,
                                                   kCallerRtpBase + 2 * i);
        SendTo(io_.sipFd, m.data(), m.size(), 5060);
    }
    int Connected() const { return connected_.load(); }
    long Sent() const { return sent_.load(); }

private:
    void Receive()
    {
        std::vector<char> buf(65536);
        std::string m;
        while (!io_.Stopping()) {
            if (!io_.NextSip(buf, &m))
                continue;
            if (m.rfind("SIP/2.0 200", 0) == 0 && Header(m, "CSeq").find("INVITE") != std::string::npos) {
                const std::string id = Header(m, "Call-ID");
                const int i = std::atoi(id.c_str() + 5);
                if (i < 0 || i >= calls_)
                    continue;
                const auto ma = m.find("m=audio ");
                const int port = ma == std::string::npos ? 0 : std::atoi(m.c_str() + ma + 8);
                const std::string ack = sipbench::AckText(m, sipbench::ContactUri(m), kCallerSipPort);
                SendTo(io_.sipFd, ack.data(), ack.size(), 5060);
                std::lock_guard lk(mu_);
                if (remotePort_[i] == 0) {
                    remotePort_[i] = port;
                    ++connected_;
                }
            } else if (m.rfind("BYE ", 0) == 0) {
                const std::string ok = ByeOkText(m);
                SendTo(io_.sipFd, ok.data(), ok.size(), 5060);
            }
        }
    }
    void Send()
    {
        std::vector<int> ports(calls_, 0);
        std::uint8_t pkt[12 + 160];
        auto next = std::chrono::steady_clock::now();
        std::uint32_t frame = 0;
        while (!io_.Stopping()) {
            next += 20ms;
            std::this_thread::sleep_until(next);
            {
                std::lock_guard lk(mu_);
                ports = remotePort_;
            }
            const std::size_t at = (frame * 160u) % (voice_.size() - 160);
            for (int i = 0; i < calls_; ++i) {
                if (!ports[i])
                    continue;
                norvakctl::sip::WriteRtpHeader(pkt, false, 0, static_cast<std::uint16_t>(frame), frame * 160u,
                                               0x1000u + static_cast<std::uint32_t>(i));
                std::memcpy(pkt + 12, voice_.data() + (at + 160u * static_cast<std::size_t>(i % 50)) % (voice_.size() - 160), 160);
                SendTo(io_.rtpFd[i], pkt, sizeof pkt, ports[i]);
                ++sent_;
            }
            // Drain what the lines sent us (the greeting), without looking at it.
            std::uint8_t sink[2048];
            for (int i = 0; i < calls_; ++i)
                while (::recv(io_.rtpFd[i], sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            ++frame;
        }
    }

    const int calls_;
    std::mutex mu_;
    std::vector<int> remotePort_;
    std::vector<std::uint8_t> voice_;
    std::atomic<int> connected_{0};
    std::atomic<long> sent_{0};
    sipbench::CallerSockets io_; // last: its threads stop before the rest goes
};

// Runs one load from set-up to clean-up and returns true only if it stayed in real time. `callers`
// is built before the control and outlives it, so a BYE sent while the control closes still gets
// its answer.
bool RunOne(int calls, int seconds, int cpu)
{
    fs::path dir = fs::temp_directory_path() / ("norvak-sipbench-" + std::to_string(::getpid()));
    // The name depends only on the process, so each run of the bench uses the same directory and
    // must clear what an earlier one left.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Rounds up to at most 1000 ports a board, and the ports per board are rounded up too: 1001
    // calls give 2 boards of 501 ports.
    const int boards = (calls + 999) / 1000;
    // The temporary stream closes at the end of the statement, so the settings are completely
    // written before the control starts.
    std::ofstream(dir / "norvak.conf") << "boards = " << boards << "\nports_per_board = " << (calls + boards - 1) / boards
                                       << "\ntime_scale = 1\nlines = sip\nsip.listen = 127.0.0.1:5060\n"
                                          "sip.transport = udp\nsip.allow = 127.0.0.1\nsip.rtp_ports = 20000-29999\n";
    fs::copy_file(NORVAK_CP_DEFAULT_CFG, dir / "cp_default.cfg");
    ::setenv("NORVAK_HOME", dir.c_str(), 1);
    norvakctl::SpeechLikeGenerator g(-18.0, 3, 400);
    const std::string greeting = (dir / "greeting.wav").string();
    // The greeting must outlast inviting, the 30 s limit for set-up, the settling time and the
    // measurement, or RTP towards the caller would stop while the load is measured; the extra 60 s
    // covers that.
    norvakctl::WriteWavFile(greeting, g.Take(static_cast<size_t>(seconds + 60) * 8000), nullptr);

    Callers callers(calls);
    if (!callers.Ok()) {
        std::printf("%6d calls: the caller's sockets could not be made\n", calls);
        return false;
    }
    callers.Start(cpu);

    AnsweringSink sink;
    sink.greeting = greeting;
    sink.dir = dir;
    capbench::ConnectedControl control(sink);
    if (sink.Call(Op::StartLibrary, {}) != 0) {
        std::printf("%6d calls: StartLibrary failed\n", calls);
        return false;
    }
    sink.PreparePorts(calls);
    // Calls arrive spread over about two seconds.
    for (int i = 0; i < calls; ++i) {
        callers.Invite(i);
        // For 1000 calls this is a 20 ms pause after every tenth, 2 s in all; below 200 calls
        // there is a pause after each one.
        if (i % std::max(1, calls / 100) == 0)
            Pump(20);
    }
    const auto setupEnd = std::chrono::steady_clock::now() + 30s;
    // A failed call counts as settled here, so it does not use up the 30 s. Running out of time
    // does not end the run either: the figures are still measured and the final check fails.
    while ((sink.recording + sink.failures < calls || callers.Connected() < calls) &&
           std::chrono::steady_clock::now() < setupEnd)
        Pump(50);
    // Lets the load of setting up the calls die down before the counters are read.
    Pump(1500);
    auto board = norvakctl::ControlBoard(control.Get());
    // Frames, late frames and time are taken as differences from `before`, but a maximum cannot be
    // subtracted, so maxFrameNs depends on this reset.
    board->ResetStats();
    const auto before = board->Stats();
    const double cpu0 = PinnedCpuSeconds(cpu);
    const auto t0 = std::chrono::steady_clock::now();
    const long sent0 = callers.Sent();
    const int stops0 = sink.stops;
    Pump(seconds * 1000);
    // The load and packet rate use the measured time, since Pump may run longer than asked.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpuUsed = PinnedCpuSeconds(cpu) - cpu0;
    const auto after = board->Stats();
    const long sent = callers.Sent() - sent0;
    const auto frames = after.frames - before.frames;
    const auto late = after.lateFrames - before.lateFrames;
    const double meanMs = frames ? (after.totalFrameNs - before.totalFrameNs) / 1e6 / frames : 0;
    // Late frames alone would not prove the load was carried: calls that failed, never connected
    // or stopped recording make it lighter. So all calls must be connected and recording, with no
    // stop during the measurement.
    const bool ok = late == 0 && sink.failures == 0 && sink.recording == calls && callers.Connected() == calls &&
                    sink.stops == stops0;
    // 6 s of CPU time in 10 s is a core load of 60%. The caller should reach about 50 packets a
    // second per call, so a lower figure means the caller itself fell behind.
    std::printf("%6d calls  connected %5d  recording %5d  %5lld frames  late %4lld  frame mean %6.2f ms  max %6.2f ms  "
                "core load %5.1f%%  caller RTP %7.0f packets/s  %s\n",
                calls, callers.Connected(), sink.recording.load(), static_cast<long long>(frames),
                static_cast<long long>(late), meanMs, after.maxFrameNs / 1e6, cpuUsed / wall * 100.0, sent / wall,
                ok ? "real time" : "NOT real time");
    std::fflush(stdout);

    // The calls record into dir, so the control is closed before the directory is removed.
    control.Close();
    fs::remove_all(dir);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    std::string why;
    // Has to come before any socket or thread is made: a socket stays in the network namespace it
    // was created in, and new threads inherit their creator's. In a namespace of its own the
    // bench's fixed ports cannot clash with other programs.
    if (!norvakctl::sip::test::EnterPrivateNetwork(&why)) {
        std::fprintf(stderr, "no network namespace of its own: %s\n", why.c_str());
        return 1;
    }
    capbench::Options options;
    options.counts = {250, 500, 1000};
    if (!capbench::ParseOptions(argc, argv, &options))
        return 2;
    const int seconds = options.seconds, cpu = options.cpu;
    // This thread, and so every thread the control makes, on one core.
    capbench::PinToCpu(cpu);
    std::printf("SIP lines on loopback, the control's threads on one core (cpu %d), %d s of real time per run\n", cpu,
                seconds);
    // The control is created and called on this thread, so the apartment must exist before RunOne
    // and last until the final run has closed its control.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Stays 0 when no run passes. It is the largest count that passed, even if a smaller one
    // failed, and the exit code is 0 either way.
    int best = 0;
    for (int n : options.counts)
        if (RunOne(n, seconds, cpu))
            best = std::max(best, n);
    std::printf("largest number of calls kept in real time: %d\n", best);
    CoUninitialize();
    return 0;
}
