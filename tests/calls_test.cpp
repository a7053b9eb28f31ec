// Whole calls through the answering machine: the program's main window with
// every handler, on the simulated boards (libnorvak.so, found through the
// side-by-side manifest beside this executable), in lockstep time, with the
// callers placed through the line channel as norvak-line places them.
//
// This executable has a program directory of its own (its greeting, its
// gravacao.wav and the archive beside it).  Each test writes the boards'
// configuration into a private data directory, serves the line channel on a
// private socket, leaves a previous message in gravacao.wav, starts the
// library with the start button, places its calls, waits for them to end,
// stops the library with the stop button, and then checks:
//   - the whole log, line by line with the time stamp's form and the port;
//   - the line channel's account of each call;
//   - gravacao.wav: length, and the caller's very samples where the caller
//     talked (silence before, busy tone or silence after, as the call ended);
//   - the archive: the previous message and every recording, whole, by port;
//   - that no message box was shown and nothing else was written beside the
//     program (no log file).
#include "support/audio.h"
#include "support/eventloop.h"
#include "support/windowlog.h"

#include "mainwindow/uPelmora.h"
#include "platform/vcl/Forms.h"
#include "control/linesim/client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QMetaObject>
#include "mainwindow/LogMemo.h"
#include <QPushButton>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::DirectoryNames;
using e2e::PumpUntil;

int argc = 1;
char programName[] = "calls_test";
char* argv[] = {programName, nullptr};

constexpr auto kCallTimeout = 60s; // real time for the calls of one test to end

std::string ProgramDir() { return QCoreApplication::applicationDirPath().toStdString() + "/"; }

// One connection of the line channel on a thread of its own: sends the
// CALL requests in one write, then collects every line until each call has
// its END.  Each line wakes the user-interface thread's loop.
class LineClient {
public:
    LineClient(std::string socket, std::vector<std::string> requests)
        : socket_(std::move(socket)), requests_(std::move(requests))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~LineClient()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool Done() const
    {
        std::lock_guard lk(mu_);
        return done_;
    }
    // Waits, without running the user-interface thread, until every request
    // has its reply (or the client is done).  In lockstep the boards' clock
    // stands still while an event waits for that thread, so calls placed
    // meanwhile start together, however late the server's threads run.
    bool WaitReplies(std::chrono::milliseconds timeout) const
    {
        std::unique_lock lk(mu_);
        return replied_.wait_for(lk, timeout, [&] { return done_ || calls_.size() == requests_.size(); });
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard lk(mu_);
        return lines_;
    }
    std::string Error() const
    {
        std::lock_guard lk(mu_);
        return error_;
    }
    // The call number that the n-th request got (0: none).
    int CallOf(std::size_t n) const
    {
        std::lock_guard lk(mu_);
        return n < calls_.size() ? calls_[n] : 0;
    }
    // The call's event words ("ringing ring=1", "answered", ..., "END result=completed")
    // without their call number; saved-path details dropped.
    std::vector<std::string> EventsOf(int call) const
    {
        std::vector<std::string> events;
        const std::string tag = "call=" + std::to_string(call) + " ";
        for (const std::string& line : Lines()) {
            const auto at = line.find(tag);
            if (at == std::string::npos || (line.rfind("EVENT ", 0) != 0 && line.rfind("END ", 0) != 0))
                continue;
            std::string rest = line.substr(at + tag.size());
            if (line.rfind("END ", 0) == 0)
                rest = "END " + rest;
            if (rest.rfind("greeting_heard", 0) == 0)
                rest = "greeting_heard";
            events.push_back(rest);
        }
        return events;
    }

private:
    void Wake() { QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection); }
    void Finish(const std::string& error)
    {
        {
            std::lock_guard lk(mu_);
            error_ = error;
            done_ = true;
        }
        replied_.notify_all();
        Wake();
    }
    void Run()
    {
        std::string err;
        auto conn = linesim::LineConnection::Connect(socket_, &err);
        if (!conn)
            return Finish("cannot connect to " + socket_ + ": " + err);
        std::string all;
        for (const std::string& r : requests_)
            all += r + "\n";
        if (!conn->SendRaw(all))
            return Finish("cannot send the requests");
        std::size_t replies = 0, ends = 0;
        const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
        while (ends < requests_.size()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Finish("the calls did not end within the time allowed");
            std::string line;
            const int got = conn->ReadLine(&line, static_cast<int>(left.count()));
            if (got < 0)
                return Finish("the line channel closed");
            if (got == 0)
                continue;
            {
                std::lock_guard lk(mu_);
                lines_.push_back(line);
                if (line.rfind("OK call=", 0) == 0) {
                    calls_.push_back(std::stoi(line.substr(8)));
                    ++replies;
                } else if (line.rfind("ERR", 0) == 0) {
                    calls_.push_back(0);
                    ++replies;
                    ++ends;
                } else if (line.rfind("END ", 0) == 0) {
                    ++ends;
                }
            }
            replied_.notify_all();
            Wake();
        }
        conn->SendLine("QUIT");
        Finish("");
    }

    std::string socket_;
    std::vector<std::string> requests_;
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable replied_;
    std::vector<std::string> lines_;
    std::vector<int> calls_;
    std::string error_;
    bool done_ = false;
};

// What a recording should hold.
struct Recorded {
    enum class End { MaxTime, Busy, Silence };
    End end = End::MaxTime;
    std::string caller;      // the caller's WAV
    int talkMs = 0;          // how long the caller talked
};

// One call of a test: the request's keys after "CALL port=N", the log
// lines of its port, the channel's account, and its recording (if any).
struct CallCase {
    int port = 1;
    std::string keys;
    std::vector<std::string> log;    // texts; {G} / {M} stand for the greeting / message path
    std::vector<std::string> events; // the channel's events
    bool records = false;
    Recorded recorded;
};

struct TestCase {
    const char* name;
    int ports = 2; // ports of the one board
    bool withoutGreeting = false;
    std::vector<CallCase> calls;
    // The greeting with a natural pause of 1.5 s in its middle, which the
    // caller must not take for its end.
    bool pausedGreeting = false;
};

using e2e::Join;
using e2e::kAnswered;
using e2e::kByBusy;
using e2e::kBySilence;
using e2e::kByTime;
using e2e::kRecording;
using e2e::kRecordStop;

const std::string kCaller = "@caller";          // the sample caller message
const std::string kOtherCaller = "@reversed";   // the same, played backwards

// A caller who talks past the maximum recording time (10 s by default).
CallCase MaxTimeCall(int port, const std::string& caller)
{
    CallCase c;
    c.port = port;
    c.keys = "rings=3 audio=file file=" + caller + " talk_ms=20000 end=hangup";
    c.log = Join({kAnswered, kRecording, kByTime, kRecordStop});
    c.events = {"ringing ring=1", "answered", "greeting_heard", "talking", "hungup by=machine", "END result=completed"};
    c.records = true;
    c.recorded = {Recorded::End::MaxTime, caller, 20000};
    return c;
}

// A caller who talks 3 s after the greeting and hangs up: busy tone follows.
CallCase BusyInRecordingCall(int port, const std::string& caller)
{
    CallCase c;
    c.port = port;
    c.keys = "rings=3 audio=file file=" + caller + " talk_ms=3000 end=hangup";
    c.log = Join({kAnswered, kRecording, kByBusy, kRecordStop});
    c.events = {"ringing ring=1", "answered", "greeting_heard", "talking", "hungup by=caller", "hungup by=machine",
                "END result=completed"};
    c.records = true;
    c.recorded = {Recorded::End::Busy, caller, 3000};
    return c;
}

const TestCase kCases[] = {
    {"MaxRecordingTime", 2, false, {MaxTimeCall(1, kCaller)}},
    {"BusyDuringGreeting",
     2,
     false,
     {{2,
       "rings=3 audio=silence start=answer talk_ms=0 end=hangup",
       Join({kAnswered, {"OnBusyDetected -> Ocupado...Parando a frase...", "OnBusyDetected -> Desligou..."}}),
       {"ringing ring=1", "answered", "talking", "hungup by=caller", "hungup by=machine", "END result=completed"},
       false,
       {}}}},
    {"BusyDuringRecording", 2, false, {BusyInRecordingCall(1, kCaller)}},
    {"Silence",
     2,
     false,
     {{1,
       "rings=3 audio=file file=" + kCaller + " talk_ms=3000 end=silent",
       Join({kAnswered, kRecording, kBySilence, kRecordStop}),
       {"ringing ring=1", "answered", "greeting_heard", "talking", "silent", "hungup by=machine",
        "END result=completed"},
       true,
       {Recorded::End::Silence, kCaller, 3000}}}},
    {"NoGreetingFile",
     2,
     true,
     {{1,
       "rings=3 audio=speech end=hangup",
       {"Atendeu a chamada...", "AfterPickup -> Arquivo {G} não encontrado...", "AfterPickup -> Desligou..."},
       {"ringing ring=1", "answered", "hungup by=machine", "END result=completed"},
       false,
       {}}}},
    {"TwoPortsAtOnce", 2, false, {MaxTimeCall(1, kCaller), BusyInRecordingCall(2, kOtherCaller)}},
    {"PausedGreeting", 2, false, {BusyInRecordingCall(1, kCaller)}, true},
};

class CallsTest : public ::testing::TestWithParam<TestCase> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pelmora-calls-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        temp_ = tmpl;
        home_ = temp_ + "/norvak";
        socket_ = temp_ + "/line/line.sock";
        fs::create_directories(home_);
        fs::copy_file(NORVAK_CP_DEFAULT_CFG, home_ + "/cp_default.cfg");
        std::ofstream(home_ + "/norvak.conf") << "boards = 1\nports_per_board = " << GetParam().ports
                                              << "\ntime_scale = lockstep\nline_socket = " << socket_ << "\n";
        ::setenv("NORVAK_HOME", home_.c_str(), 1);
        ::unsetenv("NORVAK_LINE_SOCKET");

        app_ = std::make_unique<TApplication>(argc, argv);
        Application->Initialize();
        Application->SetMessageBoxHook([this](const MessageBoxRequest& box) {
            boxes_.push_back(box.caption.toStdString() + ": " + box.text.toStdString());
            return IDOK;
        });

        dir_ = ProgramDir();
        greeting_ = dir_ + "Fraseatendimento.wav";
        message_ = dir_ + "gravacao.wav";
        archive_ = dir_ + "gravacao_arquivo";
        fs::remove(message_);
        fs::remove_all(archive_);
        fs::copy_file(E2E_ASSETS "/Fraseatendimento.wav", greeting_, fs::copy_options::overwrite_existing);

        // The callers' voices: the sample message, and the same backwards.
        std::string error;
        e2e::Wav caller;
        ASSERT_TRUE(e2e::ReadWav(dir_ + "recado-exemplo.wav", &caller, &error)) << error;
        ASSERT_EQ(caller.rate, e2e::kRate);
        ASSERT_EQ(caller.channels, 1);
        voices_[kCaller] = dir_ + "recado-exemplo.wav";
        voices_[kOtherCaller] = temp_ + "/recado-invertido.wav";
        std::vector<std::int16_t> reversed(caller.samples.rbegin(), caller.samples.rend());
        ASSERT_TRUE(e2e::WriteWav(voices_[kOtherCaller], reversed));

        // The message of an earlier call, one second of a 440 Hz tone.
        std::vector<std::int16_t> tone(e2e::kRate);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * i / e2e::kRate));
        ASSERT_TRUE(e2e::WriteWav(message_, tone));
        previous_ = e2e::FileBytes(message_);

        if (GetParam().withoutGreeting)
            fs::remove(greeting_);
        if (GetParam().pausedGreeting) {
            e2e::Wav g;
            ASSERT_TRUE(e2e::ReadWav(greeting_, &g, &error)) << error;
            ASSERT_EQ(g.rate, e2e::kRate);
            const auto middle = g.samples.begin() + static_cast<std::ptrdiff_t>(g.samples.size() / 2);
            g.samples.insert(middle, 1500 * e2e::kSamplesPerMs, 0);
            ASSERT_TRUE(e2e::WriteWav(greeting_, g.samples));
        }
        before_ = DirectoryNames(dir_);

        Application->CreateForm(Form1);
        ASSERT_NE(Form1, nullptr);
    }

    void TearDown() override
    {
        app_.reset();
        Form1 = nullptr;
        if (GetParam().withoutGreeting)
            fs::copy_file(E2E_ASSETS "/Fraseatendimento.wav", greeting_, fs::copy_options::overwrite_existing);
        std::error_code ec;
        fs::remove_all(temp_, ec);
    }

    // The log: every line checked for its time stamp, returned without it.
    std::vector<std::string> Log() { return e2e::UnstampedLines(Form1->memStatus->toPlainText()); }

    std::string Expand(const std::string& text) const { return e2e::ExpandPaths(text, greeting_, message_); }
    std::string Voice(const std::string& name) const { return voices_.count(name) ? voices_.at(name) : name; }

    // Drains the apartment: every event posted so far has been handled.
    void Drain()
    {
        bool marker = false;
        QMetaObject::invokeMethod(qApp, [&] { marker = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(PumpUntil([&] { return marker; }, 10s)) << "the user-interface thread did not come round";
    }

    void CheckRecording(const std::string& path, const CallCase& call, const std::string& what)
    {
        SCOPED_TRACE(what + " " + path);
        e2e::Wav rec, caller;
        std::string error;
        ASSERT_TRUE(e2e::ReadWav(path, &rec, &error)) << error;
        EXPECT_EQ(rec.rate, 8000);
        EXPECT_EQ(rec.channels, 1);
        ASSERT_TRUE(e2e::ReadWav(Voice(call.recorded.caller), &caller, &error)) << error;
        const std::size_t talk = static_cast<std::size_t>(call.recorded.talkMs) * e2e::kSamplesPerMs;
        const e2e::CallerSpan span = e2e::FindCaller(rec.samples, caller.samples, talk);
        ASSERT_TRUE(span.found) << "the caller's voice is not in the recording";
        // Before the caller spoke: the quiet after the greeting (2 s that
        // the caller waits for, then 300 ms), nothing of the greeting.
        EXPECT_GE(span.start, 2200u * e2e::kSamplesPerMs);
        EXPECT_LE(span.start, 2500u * e2e::kSamplesPerMs);
        EXPECT_TRUE(e2e::AllZero(rec.samples, 0, span.start));
        // Where the caller spoke: the caller's own samples.
        EXPECT_EQ(span.mismatched, 0u) << "of " << span.compared << " samples; correlation " << span.correlation;
        const std::size_t talkEnd = span.start + talk;
        const std::size_t n = rec.samples.size();
        switch (call.recorded.end) {
        case Recorded::End::MaxTime:
            // The recording ends at 10 s, while the caller still talks.
            EXPECT_GE(n, 10u * e2e::kRate);
            EXPECT_LE(n, 10u * e2e::kRate + 5 * 160);
            EXPECT_EQ(span.compared, n - span.start);
            break;
        case Recorded::End::Busy:
            // The caller talked, hung up; 500 ms later busy tone, found
            // within about two cadences.
            ASSERT_GT(n, talkEnd + 500 * e2e::kSamplesPerMs);
            EXPECT_EQ(span.compared, talk);
            EXPECT_GE(e2e::FirstSound(std::vector<std::int16_t>(rec.samples.begin() + talkEnd, rec.samples.end())),
                      500u * e2e::kSamplesPerMs)
                << "busy tone before the busy delay";
            EXPECT_GT(e2e::LevelDbfs(rec.samples, talkEnd + 500 * e2e::kSamplesPerMs, n), -20.0) << "busy tone";
            EXPECT_LE(n, talkEnd + 3000u * e2e::kSamplesPerMs);
            break;
        case Recorded::End::Silence:
            // The caller fell silent; after the maximum silence time (3 s,
            // counted from the last sound) the line was hung up.
            ASSERT_GT(n, talkEnd);
            EXPECT_EQ(span.compared, talk);
            EXPECT_TRUE(e2e::AllZero(rec.samples, talkEnd, n));
            EXPECT_GE(n, talkEnd + 2500u * e2e::kSamplesPerMs);
            EXPECT_LE(n, talkEnd + 3200u * e2e::kSamplesPerMs);
            break;
        }
    }

    std::unique_ptr<TApplication> app_;
    std::vector<std::string> boxes_;
    std::string temp_, home_, socket_, dir_, greeting_, message_, archive_, previous_;
    std::map<std::string, std::string> voices_;
    std::vector<std::string> before_;
};

TEST_P(CallsTest, Call)
{
    const TestCase& tc = GetParam();
    Form1->cmdIniciaNorvak->click();
    ASSERT_TRUE(fs::exists(socket_)) << "the line channel is not served at " << socket_;

    std::vector<std::string> requests;
    for (const CallCase& c : tc.calls) {
        std::string keys = c.keys;
        for (const auto& [name, path] : voices_)
            if (const auto at = keys.find(name); at != std::string::npos)
                keys.replace(at, name.size(), path);
        requests.push_back("CALL port=" + std::to_string(c.port) + " " + keys);
    }
    // Every call placed before the first event is handled: calls of one
    // test start at the same moment of the boards' clock.
    LineClient client(socket_, requests);
    ASSERT_TRUE(client.WaitReplies(kCallTimeout)) << "the calls were not placed";
    // Every call ended on the line, and each port wrote its last line.
    auto portLines = [&](int port) {
        std::vector<std::string> lines;
        const std::string tag = "(Porta " + std::to_string(port) + ") - ";
        for (const std::string& l : Log())
            if (l.rfind(tag, 0) == 0)
                lines.push_back(l.substr(tag.size()));
        return lines;
    };
    const bool ended = PumpUntil(
        [&] {
            if (!client.Done())
                return false;
            for (const CallCase& c : tc.calls)
                if (portLines(c.port).size() < c.log.size())
                    return false;
            return true;
        },
        kCallTimeout);
    ASSERT_TRUE(ended) << "calls not over; channel: " << client.Error() << "; log:\n"
                       << Form1->memStatus->toPlainText().toStdString();
    ASSERT_EQ(client.Error(), "");

    Form1->cmdFinalizaNorvak->click();
    Drain();

    // The log: the version report, the start, every port's lines in order,
    // the stop; the ports' lines may interleave.
    const std::vector<std::string> log = Log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], "Versão DLL ->- Norvak 4.0.0 (placas Tamsel FXO simuladas)");
    EXPECT_EQ(log[1], "Versão OCX -> norvak 1.0.0");
    EXPECT_EQ(log[2], "Norvak Inicializada com Sucesso");
    EXPECT_EQ(log.back(), "Norvak finalizada com sucesso");
    std::size_t callLines = 0;
    for (const CallCase& c : tc.calls) {
        SCOPED_TRACE("port " + std::to_string(c.port));
        std::vector<std::string> expected;
        for (const std::string& t : c.log)
            expected.push_back(Expand(t));
        EXPECT_EQ(portLines(c.port), expected);
        callLines += expected.size();
        EXPECT_EQ(client.EventsOf(client.CallOf(&c - tc.calls.data())), c.events);
    }
    EXPECT_EQ(log.size(), 4 + callLines) << "lines of other ports or without a port";

    // The message and the archive.
    const std::vector<e2e::ArchiveEntry> archive = e2e::ArchiveEntries(archive_);
    std::vector<const CallCase*> recorders;
    for (const CallCase& c : tc.calls)
        if (c.records)
            recorders.push_back(&c);
    if (recorders.empty()) {
        EXPECT_EQ(e2e::FileBytes(message_), previous_) << "the previous message is kept";
        EXPECT_TRUE(archive.empty());
    } else {
        // The previous message (port 0: no known port), then one file per
        // recording, named after its port.
        ASSERT_EQ(archive.size(), 1 + recorders.size());
        EXPECT_EQ(archive[0].port, 0) << archive[0].name;
        EXPECT_EQ(e2e::FileBytes(archive[0].path), previous_);
        for (std::size_t i = 0; i < recorders.size(); ++i) {
            EXPECT_EQ(archive[1 + i].port, recorders[i]->port) << archive[1 + i].name;
            CheckRecording(archive[1 + i].path, *recorders[i], "archived recording");
        }
        // gravacao.wav holds the recording that started last: the port
        // whose "Gravando" line came last.
        int lastPort = 0;
        for (const std::string& l : log)
            if (l.find(") - OnPlayStop -> Gravando Mensagem em ") != std::string::npos)
                lastPort = std::stoi(l.substr(std::string("(Porta ").size()));
        const CallCase* last = nullptr;
        std::size_t lastIndex = 0;
        for (std::size_t i = 0; i < recorders.size(); ++i)
            if (recorders[i]->port == lastPort) {
                last = recorders[i];
                lastIndex = i;
            }
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(e2e::FileBytes(message_), e2e::FileBytes(archive[1 + lastIndex].path));
        CheckRecording(message_, *last, "message");
    }
    if (tc.calls.size() == 2) {
        // The calls overlapped: port 2 recorded before port 1 hung up.
        const auto at = [&](const std::string& line) {
            return std::find(log.begin(), log.end(), line) - log.begin();
        };
        EXPECT_LT(at("(Porta 2) - OnPlayStop -> Gravando Mensagem em " + message_),
                  at("(Porta 1) - OnRecordStop -> Desligou..."));
    }

    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    // Nothing else beside the program: no log file.
    std::vector<std::string> after = DirectoryNames(dir_);
    std::erase(after, "gravacao.wav");
    std::erase(after, "gravacao_arquivo");
    std::vector<std::string> before = before_;
    std::erase(before, "gravacao.wav");
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TestCase>& info) { return std::string(info.param.name); });

// Ports that come back: the caller hangs up and the program, through a
// fault of its own, does not.  The port must still go back on hook by
// itself and answer the next call, which here a caller ends by hanging up
// during the greeting (the busy path, which neither fault touches).
class ComeBackTest : public CallsTest {
protected:
    // Places one call and waits until the channel reports its END.
    std::vector<std::string> CallAndWait(const std::string& keys)
    {
        std::string k = keys;
        for (const auto& [name, path] : voices_)
            if (const auto at = k.find(name); at != std::string::npos)
                k.replace(at, name.size(), path);
        LineClient client(socket_, {"CALL port=1 " + k});
        const bool done = PumpUntil([&] { return client.Done(); }, kCallTimeout);
        EXPECT_TRUE(done) << "log:\n" << Form1->memStatus->toPlainText().toStdString();
        EXPECT_EQ(client.Error(), "");
        return client.EventsOf(client.CallOf(0));
    }

    std::vector<std::string> PortLog()
    {
        std::vector<std::string> lines;
        for (const std::string& l : Log())
            if (l.rfind("(Porta 1) - ", 0) == 0)
                lines.push_back(Expand(l.substr(12)));
        return lines;
    }

    // The stuck call (its END line: stuckEnd), then the next one; the
    // port's whole log.
    void Run(const std::vector<std::string>& stuckLog, const std::string& stuckEnd = "END result=completed")
    {
        Form1->cmdIniciaNorvak->click();
        ASSERT_TRUE(fs::exists(socket_)) << "the line channel is not served at " << socket_;
        EXPECT_EQ(CallAndWait("rings=3 audio=file file=" + kCaller + " talk_ms=3000 end=hangup"),
                  (std::vector<std::string>{"ringing ring=1", "answered", "greeting_heard", "talking",
                                            "hungup by=caller", "hungup by=machine", stuckEnd}));
        Drain();
        std::vector<std::string> expected;
        for (const std::string& t : stuckLog)
            expected.push_back(Expand(t));
        EXPECT_EQ(PortLog(), expected);
        // The next caller is answered.
        EXPECT_EQ(CallAndWait("rings=3 audio=silence start=answer talk_ms=0 end=hangup"),
                  (std::vector<std::string>{"ringing ring=1", "answered", "talking", "hungup by=caller",
                                            "hungup by=machine", "END result=completed"}));
        Drain();
        for (const std::string& t : Join({kAnswered, {"OnBusyDetected -> Ocupado...Parando a frase...",
                                                      "OnBusyDetected -> Desligou..."}}))
            expected.push_back(Expand(t));
        EXPECT_EQ(PortLog(), expected);
        Form1->cmdFinalizaNorvak->click();
        Drain();
        EXPECT_EQ(Log().back(), "Norvak finalizada com sucesso");
    }
};

// RecordFile fails (the message path is a directory): the program leaves
// the end to silence detection, which it armed; busy tone stops after 40 s
// and the silence (3 s) ends the call.  The caller's call ends failed: its
// message was not kept.
TEST_P(ComeBackTest, FailedRecordingEndsBySilenceOnceBusyToneStops)
{
    fs::remove(message_);
    ASSERT_TRUE(fs::create_directory(message_));
    Run(Join({kAnswered,
              {"OnPlayStop -> Habilitou supervisão de linha com sucesso", "Erro ao gravar recado", "Silencio",
               "Desligou..."}}),
        "END result=failed reason=the%20message%20was%20not%20kept:%20port%201:%20" + message_ +
            ":%20is%20a%20folder,%20not%20a%20file message=lost");
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    EXPECT_TRUE(fs::is_empty(message_)) << "nothing recorded into the directory";
    fs::remove(message_);
}

// The maximum silence time is not an integer: the conversion error leaves
// OnPlayStop's handler before silence detection is armed and the recording
// starts; disconnect supervision releases the port (nothing plays or
// records, so no handler runs).
TEST_P(ComeBackTest, UnarmedSilenceDetectionReleasedByDisconnectSupervision)
{
    Form1->txtTempoSilencio->setText(QStringLiteral("3,5"));
    Run(Join({kAnswered, {"OnPlayStop -> Habilitou supervisão de linha com sucesso"}}));
    ASSERT_FALSE(boxes_.empty()) << "the conversion error is reported";
    for (const std::string& box : boxes_)
        EXPECT_NE(box.find("3,5"), std::string::npos) << box;
    EXPECT_EQ(e2e::FileBytes(message_), previous_) << "the previous message is kept";
}

INSTANTIATE_TEST_SUITE_P(PortsComeBack, ComeBackTest, ::testing::Values(TestCase{"OnePort", 1, false, {}}),
                         [](const ::testing::TestParamInfo<TestCase>& info) { return std::string(info.param.name); });

} // namespace
