// program_capacity_bench - how many simultaneous calls the whole answering
// machine carries in real time.
//
// The program's main window with every handler (offscreen), on the
// simulated boards configured with one board of N ports at real time.  The
// control's class is registered in this process, so the window's component
// creates the simulated control from the same code as libnorvak.so and
// the boards' own figures can be read: frames finished after their deadline
// (control/board/board.h BoardStats) and the delivery latency of events
// (control/control.h RecordEventLatencies).
//
// Each run: "Inicia Norvak" is pressed, N callers ring the N ports (spread
// over --spread-ms), the program answers, greets (Fraseatendimento.wav,
// 8.5 s), records every caller into gravacao.wav (the program's one path;
// each recording stays whole in the archive), the callers talk --talk-ms of
// speech-like sound and hang up, the busy tone ends each recording, the
// program hangs up.  A run passes when every call completed that way (each
// port wrote "OnRecordStop -> Desligou...", no message box) and no frame was
// late.  Ring-to-pickup latency: from the moment the ring event arose on the
// media thread to the moment the program's Pickup reached the boards.
//
// Every event, not only the first ring: per event kind, the age of the
// event when its handler was entered (from the board's posting) and the
// handler's time, and per operation the handlers call, its time inside the
// control (control/control.h TakeDeliveryTimings), as p50 / p99 / max.
// Beside them, the same run's baseline: as many empty calls posted at once
// into the window's apartment from another thread, the p99 of their age
// when they run, and the ratio of every event's p99 to it.
//
// The window is shown (offscreen), so its log lays out and paints as on a
// desktop.  --runs repeats each number of calls and sums the runs up: how
// many had a late frame, and the ring-to-pickup p99's minimum, median and
// maximum over the runs.  --cpu pins the whole process to one core or to a
// list of cores (-1: not pinned).
//
//   program_capacity_bench [--calls N[,N...]] [--talk-ms MS] [--spread-ms MS] [--runs R] [--cpu C[,C...]|-1]
#include "bench/programbench.h"
#include "mainwindow/uPelmora.h"
#include "platform/com/com.h"
#include "platform/vcl/Forms.h"
#include "control/control.h"
#include "control/board/board.h"
#include "control/lines/sim/exchange.h"
#include "telephony/norvakInterface.h"
#include "telephony/norvakLib_TLB.h"

#include <QCoreApplication>
#include <QEventLoop>
#include "mainwindow/LogMemo.h"
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <sched.h>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Callers' voices: speech-like, one of this many seeds.
constexpr int kVoiceSeeds = 16;

double Percentile(std::vector<std::int64_t> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))] / 1e6;
}

struct Options {
    std::vector<int> calls = {60, 120, 240, 480};
    int talkMs = 3000;
    int spreadMs = 1000;
    int runs = 1;
    std::vector<int> cpus = {0};
};

struct RunResult {
    bool ok = false;
    int completed = 0;
    std::int64_t frames = 0, late = 0, maxFrameNs = 0;
    double frameMeanMs = 0;
    double pickupP50 = 0, pickupP99 = 0, pickupMax = 0;
    double eventP99 = 0;
    // By event kind (norvak::Ev): the age at the handler's entry and the
    // handler's time; by operation (norvak::Op): its time inside Invoke.
    std::map<int, std::vector<std::int64_t>> eventAge, handler, operation;
};

// Events of the boards used for preparing the callers: nobody listens.
class DiscardEvents final : public norvakctl::EventOutlet {
public:
    void Post(std::vector<norvakctl::BoardEvent>&&) override {}
    void WaitDelivered(const std::atomic<bool>&) override {}
    void Wake() override {}
};

// The callers' speech-like voices are generated once per seed, on the thread
// that places the call, and kept.  That is the far end's work (the line
// simulator does it on its own thread): it is done here, on boards of their
// own, before any measured run, so that it does not hold up the window's
// thread while the rings of a run wait for it.
void PrepareCallerVoices(const norvakctl::CallerScript& script, const fs::path& home)
{
    norvakctl::BoardConfig config;
    config.boards = 1;
    config.portsPerBoard = kVoiceSeeds;
    config.lockstep = true;
    auto board = std::make_shared<norvakctl::Board>(config, home.string(), std::make_shared<DiscardEvents>());
    std::string error;
    if (!board->Start(&error)) {
        std::fprintf(stderr, "callers' voices not prepared: %s\n", error.c_str());
        return;
    }
    auto exchange = norvakctl::ExchangeOf(board);
    norvakctl::CallerScript s = script;
    for (int seed = 1; seed <= kVoiceSeeds; ++seed) {
        s.seed = static_cast<std::uint32_t>(seed);
        exchange->PlaceCall(seed, s, nullptr, nullptr);
    }
    board->Shutdown();
}

norvakctl::CallerScript ScriptFor(const Options& o)
{
    norvakctl::CallerScript script;
    script.talkMs = o.talkMs;
    script.then = norvakctl::CallerScript::Then::HangUp;
    script.maxHeardSeconds = 0;
    return script;
}

RunResult RunOne(int n, const Options& o, const fs::path& home)
{
    RunResult r;
    const int boards = (n + 1023) / 1024;
    std::ofstream(home / "norvak.conf") << "boards = " << boards << "\nports_per_board = " << (n + boards - 1) / boards
                                        << "\ntime_scale = 1\nline_socket = " << (home / "line.sock").string() << "\n";
    Form1->memStatus->clear();
    Form1->cmdIniciaNorvak->click();
    IUnknown* control = Form1->norvak1->OleObject();
    auto board = norvakctl::ControlBoard(control);
    if (!board) {
        std::fprintf(stderr, "the library did not start:\n%s\n", qPrintable(Form1->memStatus->toPlainText()));
        return r;
    }
    auto exchange = norvakctl::ExchangeOf(board);

    // Ring-to-pickup: the ring event's age when the handler gets it (from
    // the control's timings, afterwards), plus the handler's time up to the
    // Pickup (the boards report the answer from inside Pickup).
    std::mutex mu;
    std::vector<std::int64_t> ringEnter(static_cast<std::size_t>(n) + 1, -1), answered(ringEnter);
    norvakctl::RecordEventLatencies(control, true);
    const TnorvakOnRingDetected handler = Form1->norvak1->OnRingDetected;
    Form1->norvak1->OnRingDetected = [&](TObject* sender, SHORT port) {
        if (port >= 1 && port <= n && ringEnter[static_cast<std::size_t>(port)] < 0)
            ringEnter[static_cast<std::size_t>(port)] = NowNs();
        handler(sender, port);
    };

    norvakctl::CallerScript script = ScriptFor(o);
    std::vector<std::shared_ptr<norvakctl::Call>> calls;
    board->ResetStats();
    const auto before = board->Stats();
    const auto start = Clock::now();
    for (int p = 1; p <= n; ++p) {
        script.seed = static_cast<std::uint32_t>(p % kVoiceSeeds + 1);
        std::shared_ptr<norvakctl::Call> call;
        std::string error;
        auto progress = [&, p](const norvakctl::CallProgress& e) {
            if (e.event != norvakctl::CallEvent::Answered)
                return;
            const std::int64_t now = NowNs();
            std::lock_guard lk(mu);
            if (answered[static_cast<std::size_t>(p)] < 0)
                answered[static_cast<std::size_t>(p)] = now;
        };
        if (exchange->PlaceCall(p, script, &call, &error, progress) != norvakctl::PlaceStatus::Ok) {
            std::fprintf(stderr, "port %d: %s\n", p, error.c_str());
            break;
        }
        calls.push_back(call);
        // Arrivals spread over the spread time, as traffic comes.
        const auto due = start + std::chrono::milliseconds(static_cast<std::int64_t>(o.spreadMs) * p / n);
        Pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()),
             [] { return false; });
    }
    const bool ended = Pump(120000, [&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->Ended(); });
    });
    const auto after = board->Stats();
    const auto timings = norvakctl::TakeDeliveryTimings(control);
    norvakctl::RecordEventLatencies(control, false);
    Form1->norvak1->OnRingDetected = handler;
    Form1->cmdFinalizaNorvak->click();
    bool drained = false;
    QMetaObject::invokeMethod(qApp, [&] { drained = true; }, Qt::QueuedConnection);
    Pump(10000, [&] { return drained; });

    const QStringList log = Form1->memStatus->toPlainText().split(QLatin1Char('\n'));
    for (int p = 1; p <= n; ++p)
        if (log.contains(QRegularExpression(QStringLiteral("^<[^>]*> - \\(Porta %1\\) - OnRecordStop -> Desligou\\.\\.\\.$").arg(p))))
            ++r.completed;
    for (const auto& c : calls)
        if (!c->Ended() || c->Reason() != norvakctl::EndReason::BoardHungUp)
            r.completed = std::min(r.completed, n - 1);
    r.frames = after.frames - before.frames;
    r.late = after.lateFrames - before.lateFrames;
    r.maxFrameNs = after.maxFrameNs;
    r.frameMeanMs = r.frames ? (after.totalFrameNs - before.totalFrameNs) / 1e6 / static_cast<double>(r.frames) : 0;
    std::vector<std::int64_t> ringAge(static_cast<std::size_t>(n) + 1, -1), pickup, all;
    for (const auto& t : timings) {
        if (t.what == norvakctl::DeliveryTiming::What::Event) {
            r.eventAge[t.index].push_back(t.ageNs);
            r.handler[t.index].push_back(t.spentNs);
            all.push_back(t.ageNs);
            if (static_cast<norvak::Ev>(t.index) == norvak::Ev::OnRingDetected && t.port >= 1 && t.port <= n &&
                ringAge[static_cast<std::size_t>(t.port)] < 0)
                ringAge[static_cast<std::size_t>(t.port)] = t.ageNs;
        } else {
            r.operation[t.index].push_back(t.spentNs);
        }
    }
    {
        std::lock_guard lk(mu);
        for (int p = 1; p <= n; ++p) {
            const auto i = static_cast<std::size_t>(p);
            if (ringAge[i] >= 0 && ringEnter[i] >= 0 && answered[i] >= 0)
                pickup.push_back(ringAge[i] + answered[i] - ringEnter[i]);
        }
    }
    r.pickupP50 = Percentile(pickup, 0.50);
    r.pickupP99 = Percentile(pickup, 0.99);
    r.pickupMax = Percentile(pickup, 1.0);
    r.eventP99 = Percentile(all, 0.99);
    r.ok = ended && r.completed == n && r.late == 0;
    return r;
}

// The same run's baseline: n empty calls posted at once into the window's
// apartment from another thread, as the boards post events; the p99 of
// their age when they run (the window's loop and nothing else).
double EmptyPostsP99(int n)
{
    const DWORD apartment = CoGetCurrentApartmentId();
    std::vector<std::int64_t> ages;
    ages.reserve(static_cast<std::size_t>(n));
    int ran = 0;
    std::thread poster([&] {
        for (int i = 0; i < n; ++i) {
            const std::int64_t posted = NowNs();
            CoPostToApartment(apartment, [&, posted] {
                ages.push_back(NowNs() - posted);
                ++ran;
            });
        }
    });
    poster.join();
    Pump(10000, [&] { return ran == n; });
    return Percentile(ages, 0.99);
}

const char* EventName(int k) { return norvak::kEvents[static_cast<std::size_t>(k)].name.data(); }
const char* OperationName(int k) { return norvak::kOperations[static_cast<std::size_t>(k)].name.data(); }

// Per event kind: how old the event was when its handler was entered (from
// the board's posting) and the handler's time; per operation called from the
// handlers: its time inside the control.
void PrintKinds(const RunResult& r)
{
    for (const auto& [k, v] : r.eventAge) {
        const auto& h = r.handler.at(k);
        std::printf("       %-22s %6zu  age p50 %7.3f p99 %7.3f max %7.3f ms   handler p50 %7.1f p99 %7.1f max %7.1f us\n",
                    EventName(k), v.size(), Percentile(v, 0.5), Percentile(v, 0.99), Percentile(v, 1.0),
                    Percentile(h, 0.5) * 1000, Percentile(h, 0.99) * 1000, Percentile(h, 1.0) * 1000);
    }
    for (const auto& [k, v] : r.operation)
        std::printf("       %-22s %6zu  time p50 %7.1f p99 %7.1f max %7.1f us\n", OperationName(k), v.size(),
                    Percentile(v, 0.5) * 1000, Percentile(v, 0.99) * 1000, Percentile(v, 1.0) * 1000);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc) {
            o.calls.clear();
            std::stringstream ss(argv[++i]);
            std::string v;
            while (std::getline(ss, v, ','))
                o.calls.push_back(std::atoi(v.c_str()));
        } else if (a == "--talk-ms" && i + 1 < argc) {
            o.talkMs = std::atoi(argv[++i]);
        } else if (a == "--spread-ms" && i + 1 < argc) {
            o.spreadMs = std::atoi(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            o.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--cpu" && i + 1 < argc) {
            o.cpus.clear();
            std::stringstream ss(argv[++i]);
            std::string v;
            while (std::getline(ss, v, ','))
                if (std::atoi(v.c_str()) >= 0)
                    o.cpus.push_back(std::atoi(v.c_str()));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--calls N[,N...]] [--talk-ms MS] [--spread-ms MS] [--runs R] [--cpu C[,C...]|-1]\n",
                         argv[0]);
            return 2;
        }
    }
    std::string where = "all cores";
    if (!o.cpus.empty()) {
        where = o.cpus.size() == 1 ? "one core (cpu" : std::to_string(o.cpus.size()) + " cores (cpu";
        for (int c : o.cpus)
            where += " " + std::to_string(c);
        where += ")";
        PinProcessTo(o.cpus);
    }
    const fs::path home = MakeProgramHome("capacity", CP_DEFAULT_CFG);
    if (home.empty())
        return 1;

    TApplication app(argc, argv);
    DWORD cookie = 0;
    if (!OpenMainWindow(&cookie))
        return 1;
    PrepareCallerVoices(ScriptFor(o), home);

    const fs::path dir = QCoreApplication::applicationDirPath().toStdString();
    std::printf("whole program, window shown, %s, callers talk %d ms, arrivals over %d ms\n", where.c_str(), o.talkMs,
                o.spreadMs);
    int best = 0;
    double bestP99 = 0;
    for (int n : o.calls) {
        std::vector<double> p99s;
        std::map<int, std::vector<double>> ageP99s, opP99s;
        std::vector<double> baseP99s, ratioP99s, allP99s;
        int lateRuns = 0, failedRuns = 0;
        for (int run = 0; run < o.runs; ++run) {
            const RunResult r = RunOne(n, o, home);
            const double base = EmptyPostsP99(n);
            std::printf("%5d calls  completed %5d  frames %5lld  late %4lld  frame mean %6.2f max %6.2f ms  "
                        "ring-to-pickup p50 %6.2f p99 %6.2f max %6.2f ms  event p99 %6.2f ms  %s\n",
                        n, r.completed, static_cast<long long>(r.frames), static_cast<long long>(r.late),
                        r.frameMeanMs, r.maxFrameNs / 1e6, r.pickupP50, r.pickupP99, r.pickupMax, r.eventP99,
                        r.ok ? "ok" : "NOT ok");
            PrintKinds(r);
            std::printf("       baseline: %d empty apartment calls posted at once, p99 age %.3f ms; every event's p99 "
                        "to it: %.1f\n",
                        n, base, base > 0 ? r.eventP99 / base : 0.0);
            baseP99s.push_back(base);
            ratioP99s.push_back(base > 0 ? r.eventP99 / base : 0.0);
            allP99s.push_back(r.eventP99);
            for (const auto& [k, v] : r.eventAge)
                ageP99s[k].push_back(Percentile(v, 0.99));
            for (const auto& [k, v] : r.operation)
                opP99s[k].push_back(Percentile(v, 0.99) * 1000);
            std::fflush(stdout);
            p99s.push_back(r.pickupP99);
            lateRuns += r.late > 0;
            failedRuns += !r.ok;
            if (r.ok && n > best) {
                best = n;
                bestP99 = r.pickupP99;
            }
            std::error_code ec;
            fs::remove_all(dir / "gravacao_arquivo", ec);
            fs::remove(dir / "gravacao.wav", ec);
        }
        if (o.runs > 1) {
            std::sort(p99s.begin(), p99s.end());
            std::printf("%5d calls, %d runs: %d with a late frame, %d not ok; ring-to-pickup p99 min %.2f median %.2f "
                        "max %.2f ms\n",
                        n, o.runs, lateRuns, failedRuns, p99s.front(), p99s[p99s.size() / 2], p99s.back());
            auto spread = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                char b[96];
                std::snprintf(b, sizeof b, "%8.3f %8.3f %8.3f", v.front(), v[v.size() / 2], v.back());
                return std::string(b);
            };
            std::printf("       p99 over the runs, min / median / max\n");
            std::printf("       %-22s age p99 %s ms\n", "every event", spread(allP99s).c_str());
            std::printf("       %-22s age p99 %s ms\n", "baseline", spread(baseP99s).c_str());
            std::printf("       %-22s         %s\n", "ratio", spread(ratioP99s).c_str());
            for (const auto& [k, v] : ageP99s)
                std::printf("       %-22s age p99 %s ms\n", EventName(k), spread(v).c_str());
            for (const auto& [k, v] : opP99s)
                std::printf("       %-22s time p99 %s us\n", OperationName(k), spread(v).c_str());
            std::fflush(stdout);
        }
    }
    std::printf("largest number of simultaneous calls completed with no frame late: %d "
                "(ring-to-pickup p99 %.2f ms)\n",
                best, bestP99);
    CoRevokeClassObject(cookie);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
