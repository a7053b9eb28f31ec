// Whole calls through the answering machine on SIP lines: the program's main
// window with every handler, the control (libnorvak.so, found through the
// side-by-side manifest beside this executable) with a board of SIP lines,
// and real peers from Debian in the test's own network namespace: baresip
// calls (its aufile source says the caller's WAV; it hangs up when the WAV
// ends), kamailio registers the lines that have an account and proxies calls
// to them, with digest authentication.
//
// Each ending must leave exactly the log the same ending leaves on a
// simulated line, and the recording must hold the caller's speech (the
// G.711 round trip keeps the correlation with the sent WAV above 0.99).
#include "control/lines/sip/tests/netns.h"
#include "control/lines/sip/tests/peers.h"
#include "control/lines/sip/tests/rawua.h"
#include "support/audio.h"
#include "support/eventloop.h"
#include "support/windowlog.h"

#include "mainwindow/uPelmora.h"
#include "mainwindow/LogMemo.h"
#include "telephony/norvakLib_TLB.h"
#include "platform/vcl/Forms.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <algorithm>
#include <tuple>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvakctl::sip::test::Baresip;
using norvakctl::sip::test::Kamailio;

namespace {

int argc = 1;
char programName[] = "sip_calls_test";
char* argv[] = {programName, nullptr};

constexpr int kMaxRecordS = 3;        // the window's maximum recording time, for short tests
constexpr int kMaxSilenceMs = 1500;   // and its maximum silence

using e2e::Join;
using e2e::kAnswered;
using e2e::kByBusy;
using e2e::kBySilence;
using e2e::kByTime;
using e2e::kRecording;
using e2e::kRecordStop;

// The window's loop at a quicker tick than the default: the callers' events
// are looked at every 20 ms.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return e2e::PumpUntil(done, timeout, 20ms);
}

double Correlation(const std::vector<std::int16_t>& a, std::size_t ai, const std::vector<std::int16_t>& b,
                   std::size_t bi, std::size_t n, std::size_t step = 1)
{
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < n; i += step) {
        const double x = a[ai + i], y = b[bi + i];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// How well the recording's sound matches the sent WAV after alignment.
// The recording is taken in blocks of 400 ms; each block is aligned on its
// own (the jitter buffer may have moved the audio by a frame or two when
// the delay adapted), the first one anywhere in the WAV, the next ones
// within 100 ms of the one before (anywhere again when it does not match
// there).  The result is the median of the blocks'
// correlations; *compared counts the samples of the blocks.
double AlignedCorrelation(const std::vector<std::int16_t>& rec, const std::vector<std::int16_t>& sent,
                          std::size_t* compared)
{
    constexpr std::size_t kBlock = 3200, kWander = 800;
    constexpr double kReacquire = 0.9; // below: the block is looked for in the whole WAV
    const std::size_t from = e2e::FirstSound(rec, 200);
    std::vector<double> blocks;
    *compared = 0;
    std::size_t lag = 0;
    bool first = true;
    for (std::size_t at = from; at + kBlock <= rec.size(); at += kBlock) {
        if (e2e::LevelDbfs(rec, at, at + kBlock) < -50) // a pause of the speaker: nothing to compare
            continue;
        // The best lag in [lo, hi), the correlation taken on every step-th sample.
        const auto search = [&](std::size_t lo, std::size_t hi, std::size_t step) {
            std::pair<double, std::size_t> best{-2.0, lo};
            for (std::size_t l = lo; l + kBlock <= std::min(hi, sent.size()); ++l)
                if (const double c = Correlation(rec, at, sent, l, kBlock, step); c > best.first)
                    best = {c, l};
            return best;
        };
        auto [best, bestLag] = first ? search(0, sent.size(), 4)
                                     : search(lag > kWander ? lag - kWander : 0, lag + kWander + kBlock, 2);
        if (best < -1)
            break; // past the end of what was sent
        // A block that does not match near the one before (the first block
        // cut by the jitter buffer filling while the machine was loaded, say)
        // is looked for anywhere, so that one bad block does not misplace all
        // the blocks after it.
        if (!first && best < kReacquire)
            if (const auto anywhere = search(0, sent.size(), 4); anywhere.first > best)
                std::tie(best, bestLag) = anywhere;
        blocks.push_back(Correlation(rec, at, sent, bestLag, kBlock));
        lag = bestLag + kBlock;
        first = false;
        *compared += kBlock;
    }
    if (blocks.empty())
        return 0.0;
    std::sort(blocks.begin(), blocks.end());
    return blocks[blocks.size() / 2];
}

// stderr into a file while a test runs (the control's status lines).
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : path_(path)
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { Restore(); }
    std::string Text()
    {
        std::fflush(stderr);
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void Restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }

private:
    std::string path_;
    int saved_ = -1;
};

class SipCallsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!norvakctl::sip::test::PrivateNetworkError().empty())
            GTEST_SKIP() << "no private network namespace: " << norvakctl::sip::test::PrivateNetworkError();
        std::string why;
        if (!Baresip::Available(&why))
            GTEST_SKIP() << why;
        char tmpl[] = "/tmp/pelmora-sipcalls-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        temp_ = tmpl;
        home_ = temp_ + "/norvak";
        fs::create_directories(home_);
        fs::copy_file(NORVAK_CP_DEFAULT_CFG, home_ + "/cp_default.cfg");
        ::setenv("NORVAK_HOME", home_.c_str(), 1);
        ::setenv("NORVAK_LINE_SOCKET", (temp_ + "/line.sock").c_str(), 1);

        app_ = std::make_unique<TApplication>(argc, argv);
        Application->Initialize();
        Application->SetMessageBoxHook([this](const MessageBoxRequest& box) {
            boxes_.push_back(box.caption.toStdString() + ": " + box.text.toStdString());
            return IDOK;
        });
        dir_ = QCoreApplication::applicationDirPath().toStdString() + "/";
        greeting_ = dir_ + "Fraseatendimento.wav";
        message_ = dir_ + "gravacao.wav";
        fs::remove(message_);
        fs::remove_all(dir_ + "gravacao_arquivo");
        // A short greeting: 600 ms of a soft 400 Hz tone.
        std::vector<std::int16_t> g(4800);
        for (std::size_t i = 0; i < g.size(); ++i)
            g[i] = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 400 * i / 8000.0));
        ASSERT_TRUE(e2e::WriteWav(greeting_, g));

        std::string error;
        e2e::Wav sample;
        ASSERT_TRUE(e2e::ReadWav(E2E_ASSETS "/recado-exemplo.wav", &sample, &error)) << error;
        speech_ = sample.samples;

        Application->CreateForm(Form1);
        ASSERT_NE(Form1, nullptr);
        Form1->txtTempoGravacao->setText(QString::number(kMaxRecordS));
        Form1->txtTempoSilencio->setText(QString::number(kMaxSilenceMs));
    }

    void TearDown() override
    {
        for (auto& b : callers_)
            b->Stop();
        callers_.clear();
        if (kamailio_)
            kamailio_->Stop();
        if (Form1 && Form1->norvak1 && Form1->norvak1->DriverEnabled())
            Form1->cmdFinalizaNorvak->click();
        app_.reset();
        Form1 = nullptr;
        std::error_code ec;
        if (!temp_.empty())
            fs::remove_all(temp_, ec);
    }

    void Configure(const std::string& conf) { std::ofstream(home_ + "/norvak.conf") << conf; }

    // A caller's WAV of `ms` of the sample speech, then `silenceMs` of digital silence.
    // `fromMs` into the sample: another caller's words.
    // `loopMs`: only that much of it, looped.
    std::string CallerWav(const std::string& name, int ms, int silenceMs = 0, int fromMs = 0, int loopMs = 0)
    {
        std::vector<std::int16_t> s;
        const std::size_t n = static_cast<std::size_t>(ms) * 8;
        std::vector<std::int16_t> speech(speech_.begin() + fromMs * 8, speech_.end());
        speech.insert(speech.end(), speech_.begin(), speech_.begin() + fromMs * 8);
        if (loopMs > 0)
            speech.resize(static_cast<std::size_t>(loopMs) * 8);
        while (s.size() < n)
            s.insert(s.end(), speech.begin(), speech.begin() + std::min(speech.size(), n - s.size()));
        s.resize(s.size() + static_cast<std::size_t>(silenceMs) * 8, 0);
        const std::string path = temp_ + "/" + name + ".wav";
        EXPECT_TRUE(e2e::WriteWav(path, s));
        sent_[path] = s;
        return path;
    }

    Baresip& Caller(const std::string& wav, int n = 0, const std::string& account = "")
    {
        auto b = std::make_unique<Baresip>();
        Baresip::Options o;
        o.dir = temp_ + "/baresip" + std::to_string(n);
        o.wav = wav;
        o.sipPort = 5070 + 10 * n; // baresip also takes the next port (TLS)
        o.ctrlPort = 4444 + n;
        if (!account.empty())
            o.account = account;
        std::string why;
        EXPECT_TRUE(b->Start(o, &why)) << why;
        callers_.push_back(std::move(b));
        return *callers_.back();
    }

    void StartLibrary()
    {
        Form1->cmdIniciaNorvak->click();
        const auto log = Log();
        ASSERT_GE(log.size(), 3u) << Form1->memStatus->toPlainText().toStdString();
        ASSERT_EQ(log[2], "Norvak Inicializada com Sucesso") << Form1->memStatus->toPlainText().toStdString();
    }

    std::vector<std::string> Log() { return e2e::UnstampedLines(Form1->memStatus->toPlainText()); }
    std::vector<std::string> PortLines(int port)
    {
        std::vector<std::string> lines;
        const std::string tag = "(Porta " + std::to_string(port) + ") - ";
        for (const std::string& l : Log())
            if (l.rfind(tag, 0) == 0)
                lines.push_back(l.substr(tag.size()));
        return lines;
    }
    std::vector<std::string> Expected(const std::vector<std::string>& texts)
    {
        std::vector<std::string> r;
        for (const std::string& t : texts)
            r.push_back(e2e::ExpandPaths(t, greeting_, message_));
        return r;
    }
    // Waits until the port's log holds the expected lines, then checks them.
    void ExpectPortLog(int port, const std::vector<std::string>& texts, std::chrono::seconds within = 30s)
    {
        const auto expected = Expected(texts);
        PumpUntil([&] { return PortLines(port).size() >= expected.size(); }, within);
        // A moment more: nothing else may follow.
        PumpUntil([] { return false; }, 300ms);
        EXPECT_EQ(PortLines(port), expected) << Form1->memStatus->toPlainText().toStdString();
    }

    void StopLibrary()
    {
        Form1->cmdFinalizaNorvak->click();
        PumpUntil([] { return false; }, 100ms);
        const auto log = Log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "Norvak finalizada com sucesso");
        EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    }

    // The newest archived recording of `port` (or its first, `first`) holds
    // the caller's speech.
    void ExpectCallerRecorded(int port, const std::string& wav, double minSeconds, bool first = false)
    {
        const auto entries = e2e::ArchiveEntries(dir_ + "gravacao_arquivo");
        const e2e::ArchiveEntry* last = nullptr;
        for (const auto& e : entries)
            if (e.port == port && !(first && last))
                last = &e;
        ASSERT_NE(last, nullptr) << "no recording of port " << port;
        e2e::Wav rec;
        std::string error;
        ASSERT_TRUE(e2e::ReadWav(last->path, &rec, &error)) << error;
        EXPECT_GE(rec.Seconds(), minSeconds);
        // The caller's speech only: busy tone and silence after it left out.
        std::vector<std::int16_t> speech = rec.samples;
        const auto& sent = sent_[wav];
        std::size_t compared = 0;
        const double c = AlignedCorrelation(speech, sent, &compared);
        EXPECT_GT(c, 0.99) << "port " << port << ", " << compared << " samples compared";
        EXPECT_GT(compared, 8000u);
    }

    // A caller's event, while the window's loop runs (the program answers
    // on this thread).
    bool Wait(Baresip& b, const std::string& type, std::chrono::milliseconds timeout, std::string* json = nullptr)
    {
        return PumpUntil([&] { return b.WaitEvent(type, 0ms, json); }, timeout);
    }

    std::unique_ptr<TApplication> app_;
    std::vector<std::string> boxes_;
    std::string temp_, home_, dir_, greeting_, message_;
    std::vector<std::int16_t> speech_;
    std::map<std::string, std::vector<std::int16_t>> sent_;
    std::vector<std::unique_ptr<Baresip>> callers_;
    std::unique_ptr<Kamailio> kamailio_;
};

const char* kListenConf = "boards = 1\nports_per_board = 2\nlines = sip\n"
                          "sip.listen = 127.0.0.1:5060\nsip.allow = 127.0.0.1\nsip.rtp_ports = 30000-30999\n";

std::vector<std::int16_t> Until(const std::vector<std::int16_t>& s, std::size_t n)
{
    return std::vector<std::int16_t>(s.begin(), s.begin() + std::min(n, s.size()));
}

TEST_F(SipCallsTest, EndingByMaximumTime)
{
    Configure(kListenConf);
    StartLibrary();
    const std::string wav = CallerWav("long", 8000);
    Baresip& caller = Caller(wav);
    ASSERT_TRUE(caller.Command("dial", "sip:line@127.0.0.1:5060"));
    ASSERT_TRUE(Wait(caller, "CALL_ESTABLISHED", 5s)) << caller.Output();
    ExpectPortLog(1, Join({kAnswered, kRecording, kByTime, kRecordStop}));
    // The line hung up: baresip got our BYE.
    EXPECT_TRUE(Wait(caller, "CALL_CLOSED", 5s));
    StopLibrary();
    ExpectCallerRecorded(1, wav, kMaxRecordS - 0.1);
    EXPECT_TRUE(PortLines(2).empty());
}

TEST_F(SipCallsTest, EndingByTheCallerHangingUpGoesTheBusyPath)
{
    Configure(kListenConf);
    // Time for the busy tone to be recognised before the maximum time.
    Form1->txtTempoGravacao->setText(QStringLiteral("8"));
    StartLibrary();
    const std::string wav = CallerWav("short", 3500);
    Baresip& caller = Caller(wav);
    ASSERT_TRUE(caller.Command("dial", "sip:line@127.0.0.1:5060"));
    ASSERT_TRUE(Wait(caller, "CALL_ESTABLISHED", 5s)) << caller.Output();
    // The WAV ends, baresip hangs up (BYE): busy tone on the port, the
    // program's busy path.
    ASSERT_TRUE(Wait(caller, "CALL_CLOSED", 10s));
    ExpectPortLog(1, Join({kAnswered, kRecording, kByBusy, kRecordStop}));
    StopLibrary();
    // The caller's speech, then busy tone: compared where the caller spoke.
    const auto entries = e2e::ArchiveEntries(dir_ + "gravacao_arquivo");
    ASSERT_FALSE(entries.empty());
    e2e::Wav rec;
    std::string error;
    ASSERT_TRUE(e2e::ReadWav(entries.back().path, &rec, &error)) << error;
    const std::size_t speechEnd = 1000; // at most ~1.9 s of speech recorded: take the first second after its start
    std::size_t compared = 0;
    const std::size_t first = e2e::FirstSound(rec.samples, 200);
    ASSERT_LT(first + speechEnd * 8, rec.samples.size());
    EXPECT_GT(AlignedCorrelation(Until(rec.samples, first + speechEnd * 8), sent_[wav], &compared), 0.99);
    // Busy tone in the end of the recording.
    EXPECT_GT(e2e::LevelDbfs(rec.samples, rec.samples.size() - 4000, rec.samples.size()), -25.0);
}

TEST_F(SipCallsTest, EndingBySilence)
{
    Configure(kListenConf);
    StartLibrary();
    const std::string wav = CallerWav("then-silent", 2500, 6000);
    Baresip& caller = Caller(wav);
    ASSERT_TRUE(caller.Command("dial", "sip:line@127.0.0.1:5060"));
    ASSERT_TRUE(Wait(caller, "CALL_ESTABLISHED", 5s)) << caller.Output();
    ExpectPortLog(1, Join({kAnswered, kRecording, kBySilence, kRecordStop}));
    EXPECT_TRUE(Wait(caller, "CALL_CLOSED", 5s));
    StopLibrary();
}

TEST_F(SipCallsTest, TwoCallsOnTwoLinesAtOnceAndABusyLine)
{
    Configure(kListenConf);
    StartLibrary();
    // Two callers with different words: the first 4 s of the sample, looped, and the rest.
    const std::string one = CallerWav("one", 8000, 0, 0, 4000);
    // Another caller, who hangs up after 3.5 s (the program stops only the
    // first recording that reaches the maximum time, on any line).
    const std::string two = CallerWav("two", 3500, 0, 4000);
    Baresip& a = Caller(one, 0);
    Baresip& b = Caller(two, 1);
    Baresip& c = Caller(one, 2);
    ASSERT_TRUE(a.Command("dial", "sip:line@127.0.0.1:5060"));
    ASSERT_TRUE(Wait(a, "CALL_ESTABLISHED", 5s)) << a.Output();
    ASSERT_TRUE(b.Command("dial", "sip:line@127.0.0.1:5060"));
    ASSERT_TRUE(Wait(b, "CALL_ESTABLISHED", 5s)) << b.Output();
    // Both lines of the address are busy: 486.
    ASSERT_TRUE(c.Command("dial", "sip:line@127.0.0.1:5060"));
    std::string closed;
    ASSERT_TRUE(Wait(c, "CALL_CLOSED", 5s, &closed));
    EXPECT_NE(closed.find("486"), std::string::npos) << closed;
    ExpectPortLog(1, Join({kAnswered, kRecording, kByTime, kRecordStop}));
    ExpectPortLog(2, Join({kAnswered, kRecording, kByBusy, kRecordStop}));
    StopLibrary();
    ExpectCallerRecorded(1, one, kMaxRecordS - 0.1);
    // Port 2: the second caller's words (then busy tone).
    const auto entries = e2e::ArchiveEntries(dir_ + "gravacao_arquivo");
    ASSERT_EQ(entries.size(), 2u);
    e2e::Wav rec;
    std::string error;
    ASSERT_TRUE(e2e::ReadWav(entries[entries[0].port == 2 ? 0 : 1].path, &rec, &error)) << error;
    const std::size_t first = e2e::FirstSound(rec.samples, 200);
    std::size_t compared = 0;
    ASSERT_LT(first + 8000, rec.samples.size());
    EXPECT_GT(AlignedCorrelation(Until(rec.samples, first + 8000), sent_[two], &compared), 0.99);
    EXPECT_LT(AlignedCorrelation(Until(rec.samples, first + 8000), sent_[one], &compared), 0.8) << "crossed lines";
    // The program's log has no line of the refused call.
    EXPECT_EQ(Log().size(), 4 + Join({kAnswered, kRecording, kByTime, kRecordStop}).size() +
                                Join({kAnswered, kRecording, kByBusy, kRecordStop}).size());
}

// While a call is recorded on port 1: malformed SIP and SDP, an INVITE flood
// and an RTP flood from an address that is not the call's, on every RTP
// port of the lines.  Nothing crashes, the call ends as it would have, the
// recording holds the caller's speech only, and the other line still
// answers a call over TCP afterwards.
TEST_F(SipCallsTest, HostileInputDoesNotReachTheRecordingNorStallTheLines)
{
    Configure(kListenConf);
    StartLibrary();
    const std::string wav = CallerWav("steady", 8000);
    Baresip& caller = Caller(wav);
    ASSERT_TRUE(caller.Command("dial", "sip:line@127.0.0.1:5060"));
    ASSERT_TRUE(Wait(caller, "CALL_ESTABLISHED", 5s)) << caller.Output();

    std::atomic<bool> stop{false};
    std::thread hostile([&] {
        norvakctl::sip::test::RawUdp stranger("127.0.0.9", 5090), friendly("127.0.0.1", 5091);
        std::vector<std::uint8_t> noise(172);
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<std::uint8_t>(i * 37);
        noise[0] = 0x80; // a valid RTP version 2 header, PCMU
        noise[1] = 0;
        const std::vector<std::string> junk = {
            std::string("\0\1\2\3", 4),
            "INVITE sip:line@127.0.0.1 SIP/2.0\r\n\r\n",
            "INVITE sip:line@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5091;branch=z9hG4bKj\r\nFrom: "
            "<sip:x@127.0.0.1>;tag=1\r\nTo: <sip:line@127.0.0.1>\r\nCall-ID: junk\r\nCSeq: 1 INVITE\r\n"
            "Contact: <sip:x@127.0.0.1:5091>\r\nContent-Type: application/sdp\r\nContent-Length: 30\r\n\r\n"
            "v=0\r\nm=audio 99999 RTP/AVP 0\r\n",
            "OPTIONS sip:line@127.0.0.1 SIP/2.0\r\nContent-Length: 99999\r\n\r\n",
            std::string(60000, 'A')};
        int round = 0;
        while (!stop) {
            // RTP from the wrong address on every port the lines may use.
            for (int port = 30000; port < 30010; ++port)
                stranger.SendTo(noise.data(), noise.size(), "127.0.0.1", port);
            for (const auto& j : junk)
                friendly.SendTo(j, "127.0.0.1", 5060);
            // INVITEs from an allowed peer while both lines are taken or
            // free: every one answered at once (486 when busy), from strangers 403.
            const std::string id = "flood" + std::to_string(round++);
            const std::string inv =
                "INVITE sip:line@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.9:5090;branch=z9hG4bK" + id +
                "\r\nMax-Forwards: 70\r\nFrom: <sip:x@127.0.0.9>;tag=" + id + "\r\nTo: <sip:line@127.0.0.1>\r\n"
                "Call-ID: " + id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:x@127.0.0.9:5090>\r\nContent-Length: 0\r\n\r\n";
            stranger.SendTo(inv, "127.0.0.1", 5060);
            std::vector<std::uint8_t> d;
            while (stranger.Receive(&d, 0) || friendly.Receive(&d, 0)) {
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    ExpectPortLog(1, Join({kAnswered, kRecording, kByTime, kRecordStop}));
    stop = true;
    hostile.join();
    EXPECT_TRUE(Wait(caller, "CALL_CLOSED", 5s));
    EXPECT_TRUE(PortLines(2).empty()) << "the flood rang a line";

    // The other line answers a call over TCP.
    const std::string wav2 = CallerWav("tcp", 2000, 0, 3000);
    Baresip& second = Caller(wav2, 1);
    ASSERT_TRUE(second.Command("dial", "sip:line@127.0.0.1:5060;transport=tcp"));
    ASSERT_TRUE(Wait(second, "CALL_ESTABLISHED", 5s)) << second.Output();
    ASSERT_TRUE(Wait(second, "CALL_CLOSED", 10s));
    // It took the first free line, port 1 again, and ended by the busy path.
    ExpectPortLog(1, Join({kAnswered, kRecording, kByTime, kRecordStop, kAnswered, kRecording, kByBusy, kRecordStop}));
    StopLibrary();
    ExpectCallerRecorded(1, wav, kMaxRecordS - 0.1, true);
}

TEST_F(SipCallsTest, RegisteredLineAnswersThroughTheProxyAndAWrongPasswordMakesItUnusable)
{
    std::string why;
    if (!Kamailio::Available(&why))
        GTEST_SKIP() << why;
    kamailio_ = std::make_unique<Kamailio>();
    ASSERT_TRUE(kamailio_->Start(temp_ + "/kamailio", 5062, {"1001:line-secret", "1002:line-secret", "caller:caller-secret"}, &why)) << why;
    // Port 1 has the right password, port 2 a wrong one.
    const std::string right = temp_ + "/right.pw", wrong = temp_ + "/wrong.pw";
    std::ofstream(right) << "line-secret\n";
    std::ofstream(wrong) << "not-the-secret\n";
    ::chmod(right.c_str(), 0600);
    ::chmod(wrong.c_str(), 0600);
    Configure("boards = 1\nports_per_board = 2\nlines = sip\nsip.mode = register\nsip.registrar = 127.0.0.1:5062\n"
              "sip.listen = 0.0.0.0:0\nsip.transport = udp\nsip.rtp_ports = 31000-31999\n"
              "sip.1.user = 1001\nsip.1.password_file = " + right + "\n"
              "sip.2.user = 1002\nsip.2.password_file = " + wrong + "\n");
    StderrCapture err(temp_ + "/stderr.txt");
    StartLibrary();
    // Registered (port 1) and refused (port 2), reported on the control's stderr.
    ASSERT_TRUE(PumpUntil([&] {
        const std::string t = err.Text();
        return t.find("line 1: registered") != std::string::npos &&
               t.find("line 2: registration refused") != std::string::npos;
    }, 10s)) << err.Text() << kamailio_->Output();
    const std::string status = err.Text();
    EXPECT_NE(status.find("authentication failed"), std::string::npos) << status;
    EXPECT_EQ(status.find("not-the-secret"), std::string::npos) << "the password in a log";
    EXPECT_EQ(status.find("line-secret"), std::string::npos) << "the password in a log";

    // A call through the proxy, with the caller's own digest authentication.
    const std::string wav = CallerWav("via-proxy", 8000);
    Baresip& caller = Caller(wav, 0, "<sip:caller@127.0.0.1>;auth_pass=caller-secret;outbound=\"sip:127.0.0.1:5062\";regint=0");
    ASSERT_TRUE(caller.Command("dial", "sip:1001@127.0.0.1:5062"));
    ASSERT_TRUE(Wait(caller, "CALL_ESTABLISHED", 5s)) << caller.Output() << kamailio_->Output();
    ExpectPortLog(1, Join({kAnswered, kRecording, kByTime, kRecordStop}));
    // The unusable line takes no call: the proxy does not know it.
    Baresip& other = Caller(wav, 1, "<sip:caller@127.0.0.1>;auth_pass=caller-secret;outbound=\"sip:127.0.0.1:5062\";regint=0");
    ASSERT_TRUE(other.Command("dial", "sip:1002@127.0.0.1:5062"));
    std::string closed;
    ASSERT_TRUE(Wait(other, "CALL_CLOSED", 5s, &closed));
    EXPECT_NE(closed.find("404"), std::string::npos) << closed;
    StopLibrary();
    err.Restore();
    EXPECT_TRUE(PortLines(2).empty());
    ExpectCallerRecorded(1, wav, kMaxRecordS - 0.1);
}

} // namespace

int main(int argc, char** argv)
{
    norvakctl::sip::test::EnterPrivateNetwork(nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
