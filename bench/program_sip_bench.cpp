// program_sip_bench - how many simultaneous SIP calls the whole answering
// machine carries on one core, and what a call costs it.
//
// The program's main window with every handler and its log (offscreen), on
// the simulated control configured with N SIP lines (a norvak.conf of its
// own: kind sip, UDP on 127.0.0.1:5060), the whole process on one core.
// The bench's own caller, on the other cores, places the N calls (INVITE
// with a PCMU offer spread over --spread-ms, ACK of the answer) and sends
// each call's RTP every 20 ms until the program hangs up (BYE).  The program
// does what it does for every call: picks up, greets (Fraseatendimento.wav),
// records the caller into gravacao.wav (each recording kept whole in the
// archive; the window's maximum recording time set to an hour, as a user
// would).  After the measurement the callers hang up (BYE): the busy tone
// ends each recording and the program hangs up.  The bench runs in a network namespace of its own
// (loopback only).
//
// Once every call is recording the bench measures for --seconds: the CPU
// time of the process's threads on the program's core (the caller's threads
// excluded) against wall time, per call and in all, the core's load as the
// kernel counts it (/proc/stat: every process on that core), frames late.
// After the calls every recording of the archive is checked against what
// the caller sent: the caller's voice is a table of noise frames (no two
// alike), so every 20 ms block of a recording is either the frame after the
// one before it or a gap (a frame lost, concealed, repeated or skipped).
// The bench prints how many recordings have a gap and how many frames the
// gaps make up.
//
// --baresip runs the same load against baresip (auto-answering, sending a
// greeting with its aufile module and recording every call with its sndfile
// module, its own configuration directory, on the core given with
// --baresip-cpu) after each run of the program, and prints its CPU per call
// beside the program's, for the numbers of calls up to --baresip-max (200):
// baresip's libre polls at most 1024 descriptors and a call takes five of
// them there (RTP, RTCP, the greeting, two recordings), so it carries about
// 200 calls.
//
// --steal-ms MS makes the core slower during the measurement, as a loaded
// host does: a process of the bench's, on that core at a real-time
// priority above the board's media thread, spins MS of every 20 ms (its
// time is not counted as the program's).  The media thread then falls
// behind and catches up again; the recordings must still have no gap.
//
//   program_sip_bench [--calls N[,N...]] [--seconds S] [--spread-ms MS] [--runs R]
//                     [--cpu C] [--steal-ms MS] [--baresip] [--baresip-cpu C] [--baresip-max N]
#include "bench/programbench.h"
#include "control/board/board.h"
#include "control/control.h"
#include "control/dsp/tonegen.h"
#include "control/lines/sip/bench/benchcaller.h"
#include "control/lines/sip/g711.h"
#include "control/lines/sip/rtp.h"
#include "control/lines/sip/tests/netns.h"
#include "control/media/wavwriter.h"
#include "mainwindow/uPelmora.h"
#include "platform/com/com.h"
#include "platform/vcl/Forms.h"
#include "telephony/norvakInterface.h"
#include "telephony/norvakLib_TLB.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include "mainwindow/LogMemo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using sipbench::ByeOkText;
using sipbench::Header;
using sipbench::PinElsewhere;
using sipbench::PinnedCpuSeconds;
using sipbench::SendTo;
using sipbench::StatCpuSeconds;
using sipbench::Udp;

constexpr int kProgramSipPort = 5060;
constexpr int kBaresipSipPort = 5070;
constexpr int kCallerSipPort = 6000;
constexpr int kCallerRtpBase = 40000;
constexpr int kFrameSamples = 160;
constexpr int kVoiceFrames = 1500; // 30 s of distinct frames

// ------------------------------------------------------------ helpers ----

// Busy and total jiffies of one core (/proc/stat).
struct CoreTimes {
    double busy = 0, total = 0;
};
CoreTimes ReadCore(int cpu)
{
    std::ifstream f("/proc/stat");
    std::string line;
    const std::string name = "cpu" + std::to_string(cpu) + " ";
    while (std::getline(f, line)) {
        if (line.rfind(name, 0) != 0)
            continue;
        std::istringstream in(line.substr(name.size()));
        double v[10] = {};
        for (double& x : v)
            in >> x;
        CoreTimes t;
        for (double x : v)
            t.total += x;
        t.busy = t.total - v[3] - v[4]; // idle, iowait
        return t;
    }
    return {};
}

// ------------------------------------------------------ the caller's voice ----

// kVoiceFrames frames of noise at about -18 dBFS, mu-law, no two alike; a
// call sends them in turn from a start of its own.  The decoded frames are
// looked up by their hash.
struct Voice {
    std::vector<std::uint8_t> codes; // kVoiceFrames * 160
    std::unordered_map<std::uint64_t, int> frameOf;

    Voice()
    {
        std::mt19937 rng(20261230);
        std::normal_distribution<double> n(0.0, 4000.0);
        std::vector<std::int16_t> pcm(kVoiceFrames * kFrameSamples);
        for (auto& s : pcm)
            s = static_cast<std::int16_t>(std::clamp(n(rng), -32000.0, 32000.0));
        codes.resize(pcm.size());
        norvakctl::sip::G711Encode(norvakctl::sip::G711Law::Ulaw, pcm, codes.data());
        std::vector<std::int16_t> decoded(kFrameSamples);
        for (int f = 0; f < kVoiceFrames; ++f) {
            norvakctl::sip::G711Decode(norvakctl::sip::G711Law::Ulaw,
                                       std::span<const std::uint8_t>(&codes[f * kFrameSamples], kFrameSamples),
                                       decoded.data());
            frameOf[Hash(decoded.data())] = f;
        }
    }
    static std::uint64_t Hash(const std::int16_t* s)
    {
        std::uint64_t h = 1469598103934665603ull;
        for (int i = 0; i < kFrameSamples; ++i) {
            h ^= static_cast<std::uint16_t>(s[i]);
            h *= 1099511628211ull;
        }
        return h;
    }
    // The voice's frame that these 160 samples are, -1 when none.
    int FrameOf(const std::int16_t* s) const
    {
        auto it = frameOf.find(Hash(s));
        return it == frameOf.end() ? -1 : it->second;
    }
};

// ------------------------------------------------------------ the caller ----

// N calls over one SIP socket, RTP from a socket per call; each call sends
// from the 200 OK on until the far end's BYE.
class Callers {
public:
    Callers(int calls, int targetPort, const Voice& voice)
        : calls_(calls), target_(targetPort), voice_(voice), state_(static_cast<std::size_t>(calls)),
          io_(calls, kCallerSipPort, 1 << 22, kCallerRtpBase, 1 << 16)
    {
    }
    bool Ok() const { return io_.Ok(); }
    void Start(int notCpu)
    {
        io_.Start([this] { Receive(); }, [this] { Send(); }, notCpu);
    }
    void Invite(int i)
    {
        const std::string line = "sip:line@127.0.0.1:" + std::to_string(target_);
        const std::string m = sipbench::InviteText("sipbench" + std::to_string(i), line,
                                                   "sip:caller" + std::to_string(i) + "@127.0.0.1", line,
                                                   kCallerSipPort, kCallerRtpBase + 2 * i);
        SendTo(io_.sipFd, m.data(), m.size(), target_);
    }
    // Hangs up every call still up (BYE).
    void ByeAll()
    {
        std::lock_guard lk(mu_);
        for (int i = 0; i < calls_; ++i) {
            auto& s = state_[static_cast<std::size_t>(i)];
            if (s.remotePort == 0 || s.ended)
                continue;
            s.ended = true;
            ++ended_;
            const std::string id = "sipbench" + std::to_string(i);
            const std::string bye = "BYE " + s.contact + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                    std::to_string(kCallerSipPort) + ";branch=z9hG4bKbye" + id +
                                    "\r\nMax-Forwards: 70\r\nFrom: " + s.from + "\r\nTo: " + s.to + "\r\nCall-ID: " +
                                    id + "\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
            SendTo(io_.sipFd, bye.data(), bye.size(), target_);
        }
    }
    // Sends the INVITE again for every call not answered yet (as a caller
    // does over UDP when no answer came: an INVITE lost in a full socket
    // buffer while the program's core is busy is no lost call).
    void InviteUnanswered()
    {
        std::vector<int> again;
        {
            std::lock_guard lk(mu_);
            for (int i = 0; i < calls_; ++i)
                if (state_[static_cast<std::size_t>(i)].remotePort == 0)
                    again.push_back(i);
        }
        for (int i : again)
            Invite(i);
    }
    int Connected() const { return connected_.load(); }
    int Ended() const { return ended_.load(); }
    long Sent() const { return sent_.load(); }

private:
    struct CallState {
        int remotePort = 0;
        bool ended = false;
        std::string contact, from, to;
    };

    void Receive()
    {
        std::vector<char> buf(65536);
        std::string m;
        while (!io_.Stopping()) {
            if (!io_.NextSip(buf, &m))
                continue;
            const std::string id = Header(m, "Call-ID");
            const int i = id.rfind("sipbench", 0) == 0 ? std::atoi(id.c_str() + 8) : -1;
            if (m.rfind("SIP/2.0 200", 0) == 0 && Header(m, "CSeq").find("INVITE") != std::string::npos) {
                if (i < 0 || i >= calls_)
                    continue;
                const auto ma = m.find("m=audio ");
                const int port = ma == std::string::npos ? 0 : std::atoi(m.c_str() + ma + 8);
                const std::string contact = sipbench::ContactUri(m);
                const std::string ack = sipbench::AckText(m, contact, kCallerSipPort);
                SendTo(io_.sipFd, ack.data(), ack.size(), target_);
                std::lock_guard lk(mu_);
                auto& s = state_[static_cast<std::size_t>(i)];
                if (s.remotePort == 0) {
                    s.remotePort = port;
                    s.contact = contact;
                    s.from = Header(m, "From");
                    s.to = Header(m, "To");
                    ++connected_;
                }
            } else if (m.rfind("BYE ", 0) == 0) {
                const std::string ok = ByeOkText(m);
                SendTo(io_.sipFd, ok.data(), ok.size(), target_);
                if (i < 0 || i >= calls_)
                    continue;
                std::lock_guard lk(mu_);
                auto& s = state_[static_cast<std::size_t>(i)];
                if (!s.ended) {
                    s.ended = true;
                    ++ended_;
                }
            }
        }
    }
    void Send()
    {
        std::vector<int> ports(static_cast<std::size_t>(calls_), 0);
        std::vector<std::uint32_t> seq(static_cast<std::size_t>(calls_), 0);
        std::uint8_t pkt[12 + kFrameSamples];
        std::uint8_t sink[2048];
        auto next = Clock::now();
        while (!io_.Stopping()) {
            next += 20ms;
            std::this_thread::sleep_until(next);
            {
                std::lock_guard lk(mu_);
                for (int i = 0; i < calls_; ++i) {
                    const auto& s = state_[static_cast<std::size_t>(i)];
                    ports[static_cast<std::size_t>(i)] = s.ended ? 0 : s.remotePort;
                }
            }
            for (int i = 0; i < calls_; ++i) {
                const auto u = static_cast<std::size_t>(i);
                if (!ports[u])
                    continue;
                const std::uint32_t s = seq[u]++;
                norvakctl::sip::WriteRtpHeader(pkt, s == 0, 0, static_cast<std::uint16_t>(s), s * kFrameSamples,
                                               0x1000u + static_cast<std::uint32_t>(i));
                const std::size_t f = (s + 97u * static_cast<std::uint32_t>(i)) % kVoiceFrames;
                std::memcpy(pkt + 12, &voice_.codes[f * kFrameSamples], kFrameSamples);
                SendTo(io_.rtpFd[u], pkt, sizeof pkt, ports[u]);
                ++sent_;
            }
            // Drain what the far end sent (the greeting), without looking at it.
            for (int fd : io_.rtpFd)
                while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
        }
    }

    const int calls_;
    const int target_;
    const Voice& voice_;
    std::mutex mu_;
    std::vector<CallState> state_;
    std::atomic<int> connected_{0}, ended_{0};
    std::atomic<long> sent_{0};
    sipbench::CallerSockets io_; // last: its threads stop before the rest goes
};

// ------------------------------------------------------------ the check ----

struct GapCount {
    int recordings = 0;
    int withGap = 0;
    long gapFrames = 0;
    long frames = 0; // the callers' frames found in all
    int unreadable = 0;
    int shown = 0;   // gaps printed
};

// Every recording (.wav) in `dir`: 8 kHz 16-bit mono, checked block by
// block from the first of the caller's frames to the last.
GapCount CheckRecordings(const fs::path& dir, const Voice& voice, const std::string& nameHas = {})
{
    GapCount g;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file() || e.path().extension() != ".wav" ||
            e.path().filename().string().find(nameHas) == std::string::npos)
            continue;
        ++g.recordings;
        std::ifstream f(e.path(), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The "data" chunk, after RIFF/WAVE and the chunks before it.
        std::size_t at = 12, dataAt = 0, dataLen = 0;
        while (at + 8 <= bytes.size()) {
            std::uint32_t len = 0;
            std::memcpy(&len, &bytes[at + 4], 4);
            if (std::memcmp(&bytes[at], "data", 4) == 0) {
                dataAt = at + 8;
                dataLen = std::min<std::size_t>(len, bytes.size() - dataAt);
                break;
            }
            at += 8 + len + (len & 1);
        }
        if (!dataAt) {
            ++g.unreadable;
            continue;
        }
        const std::size_t blocks = dataLen / (2 * kFrameSamples);
        std::vector<int> idx(blocks, -1);
        std::int16_t s[kFrameSamples];
        for (std::size_t b = 0; b < blocks; ++b) {
            std::memcpy(s, &bytes[dataAt + b * 2 * kFrameSamples], sizeof s);
            idx[b] = voice.FrameOf(s);
        }
        std::size_t first = 0, last = blocks;
        while (first < blocks && idx[first] < 0)
            ++first;
        while (last > first && idx[last - 1] < 0)
            --last;
        long gaps = 0;
        for (std::size_t b = first + 1; b < last; ++b) {
            if (idx[b] >= 0 && idx[b - 1] >= 0 && idx[b] == (idx[b - 1] + 1) % kVoiceFrames)
                continue;
            ++gaps;
            // The first few, to tell a loss from a frame made up or a jump.
            if (++g.shown <= 6)
                std::fprintf(stderr, "gap in %s at frame %zu of %zu: caller's frame %d then %d (-1: not the caller's)\n",
                             e.path().filename().c_str(), b - first, last - first, idx[b - 1], idx[b]);
        }
        if (first == last && ++g.shown <= 6)
            std::fprintf(stderr, "no frame of a caller in %s (%zu blocks)\n", e.path().filename().c_str(), blocks);
        g.frames += static_cast<long>(last - first);
        g.gapFrames += gaps;
        g.withGap += gaps > 0 || first == last;
    }
    return g;
}

// ------------------------------------------------------------ a run ----

struct Options {
    std::vector<int> calls = {250, 1000};
    int seconds = 10;
    int spreadMs = 2000;
    int runs = 1;
    int cpu = 0;
    double stealMs = 0; // of every 20 ms of the core, taken during the measurement
    bool baresip = false;
    int baresipCpu = 1;
    int baresipMax = 200; // the most calls baresip is run with
};

struct Figures {
    bool ok = false;
    int connected = 0, recording = 0;
    double coreLoad = 0;      // the process's threads on the core, share of the wall time
    double kernelLoad = 0;    // the core's load as /proc/stat counts it
    double perCallPct = 0;    // % of a core per call
    std::int64_t frames = 0, late = 0;
    GapCount gaps;
};

// A process that spins ms of every 20 ms on cpu, above the media thread's
// real-time priority, until destroyed (or until the bench dies).
class CoreThief {
public:
    CoreThief(int cpu, double ms)
    {
        if (ms <= 0)
            return;
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
        ::sched_setscheduler(0, SCHED_FIFO, &param);
        auto now = [] {
            timespec t{};
            ::clock_gettime(CLOCK_MONOTONIC, &t);
            return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        };
        const auto spinNs = static_cast<std::int64_t>(ms * 1e6);
        std::int64_t next = now();
        for (;;) {
            while (now() < next + spinNs) {
            }
            next += 20'000'000;
            const std::int64_t wait = next - now();
            if (wait > 0) {
                const timespec t{0, static_cast<long>(wait)};
                ::nanosleep(&t, nullptr);
            }
        }
    }
    ~CoreThief()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    CoreThief(const CoreThief&) = delete;
    CoreThief& operator=(const CoreThief&) = delete;

private:
    pid_t pid_ = -1;
};

Figures RunProgram(int n, const Options& o, const fs::path& home, const Voice& voice)
{
    Figures r;
    const fs::path archive = home / "archive";
    fs::remove_all(archive);
    fs::create_directories(archive);
    const int boards = (n + 1023) / 1024;
    std::ofstream(home / "norvak.conf") << "boards = " << boards << "\nports_per_board = " << (n + boards - 1) / boards
                                        << "\ntime_scale = 1\nlines = sip\nsip.listen = 127.0.0.1:" << kProgramSipPort
                                        << "\nsip.transport = udp\nsip.allow = 127.0.0.1\n"
                                           "sip.rtp_ports = 20000-29999\narchive = "
                                        << archive.string() << "\n";
    Callers callers(n, kProgramSipPort, voice);
    if (!callers.Ok()) {
        std::fprintf(stderr, "%d calls: the caller's sockets could not be made\n", n);
        return r;
    }
    callers.Start(o.cpu);
    Form1->memStatus->clear();
    Form1->txtTempoGravacao->setText(QStringLiteral("3600"));
    Form1->cmdIniciaNorvak->click();
    IUnknown* control = Form1->norvak1->OleObject();
    auto board = norvakctl::ControlBoard(control);
    if (!board) {
        std::fprintf(stderr, "the library did not start:\n%s\n", qPrintable(Form1->memStatus->toPlainText()));
        return r;
    }
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        callers.Invite(i);
        const auto due = start + std::chrono::milliseconds(static_cast<std::int64_t>(o.spreadMs) * (i + 1) / n);
        Pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()),
             [] { return false; });
    }
    auto recordingNow = [&] {
        int k = 0;
        for (int p = 1; p <= n; ++p)
            k += Form1->norvak1->IsRecording(static_cast<SHORT>(p)) != 0;
        return k;
    };
    const auto lastRecording = Clock::now() + 30s;
    auto resend = Clock::now() + 2s;
    while (Clock::now() < lastRecording) {
        Pump(250, [] { return false; });
        if (recordingNow() == n)
            break;
        if (Clock::now() >= resend && callers.Connected() < n) {
            callers.InviteUnanswered();
            resend = Clock::now() + 2s;
        }
    }
    Pump(500, [] { return false; });
    r.connected = callers.Connected();
    r.recording = recordingNow();

    board->ResetStats();
    const auto before = board->Stats();
    const CoreTimes core0 = ReadCore(o.cpu);
    const double cpu0 = PinnedCpuSeconds(o.cpu);
    const auto t0 = Clock::now();
    std::optional<CoreThief> thief(std::in_place, o.cpu, o.stealMs);
    Pump(o.seconds * 1000, [] { return false; });
    thief.reset();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpuUsed = PinnedCpuSeconds(o.cpu) - cpu0;
    const CoreTimes core1 = ReadCore(o.cpu);
    const auto after = board->Stats();
    const int recordingAtEnd = recordingNow();
    r.recording = std::min(r.recording, recordingAtEnd);
    r.frames = after.frames - before.frames;
    r.late = after.lateFrames - before.lateFrames;
    r.coreLoad = cpuUsed / wall;
    r.kernelLoad = core1.total > core0.total ? (core1.busy - core0.busy) / (core1.total - core0.total) : 0;
    r.perCallPct = n ? r.coreLoad * 100.0 / n : 0;

    // The callers hang up; the busy tone ends the recordings.
    callers.ByeAll();
    Pump(30000, [&] {
        for (int p = 1; p <= n; ++p)
            if (Form1->norvak1->IsRecording(static_cast<SHORT>(p)))
                return false;
        return true;
    });
    Form1->cmdFinalizaNorvak->click();
    bool drained = false;
    QMetaObject::invokeMethod(qApp, [&] { drained = true; }, Qt::QueuedConnection);
    Pump(10000, [&] { return drained; });
    r.gaps = CheckRecordings(archive, voice);
    r.ok = r.connected == n && r.recording == n && r.gaps.recordings == n && r.gaps.withGap == 0;
    if (!r.connected || !r.recording) {
        // Nothing to measure: the log's last lines say where the calls stopped.
        const QStringList lines = Form1->memStatus->toPlainText().split(QLatin1Char('\n'));
        std::fprintf(stderr, "the program's log, last lines:\n");
        for (qsizetype i = std::max<qsizetype>(0, lines.size() - 12); i < lines.size(); ++i)
            std::fprintf(stderr, "  %s\n", qPrintable(lines[i]));
    }
    return r;
}

// baresip auto-answering and recording every call (sndfile), the same load.
Figures RunBaresip(int n, const Options& o, const fs::path& home, const Voice& voice)
{
    Figures r;
    // Its greeting lasts longer than the run (baresip hangs up at its end).
    const fs::path greeting = home / "baresip-greeting.wav";
    norvakctl::SpeechLikeGenerator speech(-18.0, 3, 400);
    norvakctl::WriteWavFile(greeting.string(), speech.Take(static_cast<std::size_t>(o.seconds + 60) * 8000), nullptr);
    const fs::path conf = home / "baresip";
    const fs::path rec = home / "baresip-recordings";
    fs::remove_all(conf);
    fs::remove_all(rec);
    fs::create_directories(conf);
    fs::create_directories(rec);
    std::ofstream(conf / "config") << "poll_method epoll\n"
                                      "sip_listen 127.0.0.1:"
                                   << kBaresipSipPort << "\nnet_interface 127.0.0.1\ncall_max_calls " << n + 10
                                   << "\naudio_source aufile," << greeting.string()
                                   << "\naudio_player aubridge,nil\naudio_alert aubridge,nil\n"
                                      "audio_srate 8000\naudio_channels 1\nrtp_ports 30000-39999\n"
                                      "jitter_buffer_delay 1-10\nsnd_path "
                                   << rec.string()
                                   << "\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                                      "module aubridge.so\nmodule sndfile.so\nmodule account.so\n";
    std::ofstream(conf / "accounts") << "<sip:line@127.0.0.1:" << kBaresipSipPort
                                     << ">;regint=0;answermode=auto;audio_codecs=PCMU\n";
    const pid_t pid = ::fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(o.baresipCpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        const int null = ::open("/dev/null", O_RDWR);
        const int log = ::open((home / "baresip.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execlp("baresip", "baresip", "-f", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(1500ms);
    {
        Callers callers(n, kBaresipSipPort, voice);
        if (!callers.Ok()) {
            std::fprintf(stderr, "%d calls: the caller's sockets could not be made\n", n);
        } else {
            callers.Start(o.cpu);
            for (int i = 0; i < n; ++i) {
                callers.Invite(i);
                std::this_thread::sleep_for(std::chrono::milliseconds(o.spreadMs) / n);
            }
            const auto until = Clock::now() + 10s;
            while (callers.Connected() < n && Clock::now() < until)
                std::this_thread::sleep_for(100ms);
            std::this_thread::sleep_for(2s);
            r.connected = r.recording = callers.Connected();
            const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
            const CoreTimes core0 = ReadCore(o.baresipCpu);
            const double cpu0 = StatCpuSeconds(stat);
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const double cpuUsed = StatCpuSeconds(stat) - cpu0;
            const CoreTimes core1 = ReadCore(o.baresipCpu);
            r.coreLoad = cpuUsed / wall;
            r.kernelLoad = core1.total > core0.total ? (core1.busy - core0.busy) / (core1.total - core0.total) : 0;
            r.perCallPct = n ? r.coreLoad * 100.0 / n : 0;
            callers.ByeAll();
            std::this_thread::sleep_for(2s);
        }
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // sndfile writes both directions of every call (the decoded one is the
    // caller's), in files named after the second the call began: calls of
    // one second share a name, so the files are counted, not checked.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(rec, ec))
        r.gaps.recordings += e.path().filename().string().find("-dec") != std::string::npos;
    r.ok = r.connected == n;
    fs::remove_all(rec, ec);
    return r;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::string why;
    if (!norvakctl::sip::test::EnterPrivateNetwork(&why)) {
        std::fprintf(stderr, "no network namespace of its own: %s\n", why.c_str());
        return 1;
    }
    Options o;
    auto list = [](const char* s) {
        std::vector<int> v;
        std::stringstream ss(s);
        std::string x;
        while (std::getline(ss, x, ','))
            v.push_back(std::atoi(x.c_str()));
        return v;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc)
            o.calls = list(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            o.seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--spread-ms" && i + 1 < argc)
            o.spreadMs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--runs" && i + 1 < argc)
            o.runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cpu" && i + 1 < argc)
            o.cpu = std::atoi(argv[++i]);
        else if (a == "--steal-ms" && i + 1 < argc)
            o.stealMs = std::clamp(std::atof(argv[++i]), 0.0, 19.0);
        else if (a == "--baresip")
            o.baresip = true;
        else if (a == "--baresip-cpu" && i + 1 < argc)
            o.baresipCpu = std::atoi(argv[++i]);
        else if (a == "--baresip-max" && i + 1 < argc)
            o.baresipMax = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr,
                         "usage: %s [--calls N[,N...]] [--seconds S] [--spread-ms MS] [--runs R] "
                         "[--cpu C] [--steal-ms MS] [--baresip] [--baresip-cpu C] [--baresip-max N]\n",
                         argv[0]);
            return 2;
        }
    }
    // This thread, and so every thread the program makes, on one core.
    PinProcessTo({o.cpu});
    const fs::path home = MakeProgramHome("sipbench", CP_DEFAULT_CFG);
    if (home.empty())
        return 1;

    TApplication app(argc, argv);
    DWORD cookie = 0;
    if (!OpenMainWindow(&cookie))
        return 1;
    const Voice voice;
    const fs::path dir = QCoreApplication::applicationDirPath().toStdString();

    std::printf("whole program, SIP lines on loopback, window shown, one core (cpu %d); calls placed over %d ms, "
                "measured %d s once all record",
                o.cpu, o.spreadMs, o.seconds);
    if (o.stealMs > 0)
        std::printf("; %.1f ms of every 20 ms of the core taken by a real-time spinner meanwhile", o.stealMs);
    std::printf("\n");
    std::fflush(stdout);
    int best = 0;
    for (int n : o.calls) {
        std::vector<double> perCall, bare;
        for (int run = 0; run < o.runs; ++run) {
            const Figures r = RunProgram(n, o, home, voice);
            std::printf("%5d calls  connected %5d  recording %5d  frames %5lld late %4lld  core %5.1f%% (kernel %5.1f%%)  "
                        "%.3f%% of a core per call  recordings %5d with a gap %4d (%ld of %ld frames)  %s\n",
                        n, r.connected, r.recording, static_cast<long long>(r.frames), static_cast<long long>(r.late),
                        r.coreLoad * 100, r.kernelLoad * 100, r.perCallPct, r.gaps.recordings, r.gaps.withGap,
                        r.gaps.gapFrames, r.gaps.frames, r.ok ? "no gap" : "NOT ok");
            std::fflush(stdout);
            perCall.push_back(r.perCallPct);
            if (r.ok)
                best = std::max(best, n);
            std::error_code ec;
            fs::remove(dir / "gravacao.wav", ec);
            if (o.baresip && n <= o.baresipMax) {
                const Figures b = RunBaresip(n, o, home, voice);
                std::printf("%5d calls  baresip  connected %5d  core %5.1f%% (kernel %5.1f%%)  %.3f%% of a core per "
                            "call  (its recording files, one a second: %d)  %s\n",
                            n, b.connected, b.coreLoad * 100, b.kernelLoad * 100, b.perCallPct, b.gaps.recordings,
                            b.ok ? "ok" : "NOT ok");
                std::fflush(stdout);
                bare.push_back(b.perCallPct);
            }
        }
        if (o.runs > 1) {
            std::sort(perCall.begin(), perCall.end());
            std::printf("%5d calls, %d runs: program %% of a core per call min %.3f median %.3f max %.3f", n, o.runs,
                        perCall.front(), Median(perCall), perCall.back());
            if (!bare.empty()) {
                std::sort(bare.begin(), bare.end());
                std::printf("; baresip min %.3f median %.3f max %.3f", bare.front(), Median(bare), bare.back());
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    std::printf("largest number of calls recorded with no gap: %d\n", best);
    CoRevokeClassObject(cookie);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
