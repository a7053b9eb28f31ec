// capacity_bench - how many simultaneous calls the simulated boards keep in
// real time on one core.
//
// Every call: the exchange rings the port, the bench answers it the way the
// answering program does (through IDispatch, on the apartment thread), then
// the port plays a long greeting to the caller, records what the line
// receives into a file of its own, listens (level, silence detection, call
// progress in mode 4), while the caller talks speech-like sound without end.
// Once every call is in that state the bench measures for a while at real
// time: frames that finished after their deadline, the media thread's time
// per frame, and the latency of the events (OnRecording, once a second per
// call) from the moment they arose on the media thread to their delivery to
// the sink on the apartment thread.  The whole process (media thread and
// apartment thread) is pinned to one core.
//
//   capacity_bench [--calls N[,N...]] [--seconds S] [--cpu C]
#include "platform/com/com.h"
#include "control/control.h"
#include "control/dsp/tonegen.h"
#include "control/board/board.h"
#include "control/lines/sim/exchange.h"
#include "control/media/wavwriter.h"
#include "control/tests/eventsink.h"
#include "telephony/norvakInterface.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using norvak::Ev;
using norvak::Op;

namespace {

struct Sink final : simtest::EventSinkBase {
    IDispatch* control = nullptr;
    std::string greeting;
    fs::path dir;
    int answered = 0, recording = 0, failures = 0;
    long events = 0;

    SHORT Call(Op op, std::vector<VARIANT> args)
    {
        std::reverse(args.begin(), args.end());
        DISPPARAMS dp{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        VARIANT r;
        VariantInit(&r);
        control->Invoke(norvak::Info(op).dispid, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr);
        return r.iVal;
    }
    static VARIANT I2(int v) { VARIANT x; VariantInit(&x); x.vt = VT_I2; x.iVal = static_cast<SHORT>(v); return x; }
    static VARIANT I4(LONG v) { VARIANT x; VariantInit(&x); x.vt = VT_I4; x.lVal = v; return x; }
    static VARIANT Str(BSTR b) { VARIANT x; VariantInit(&x); x.vt = VT_BSTR; x.bstrVal = b; return x; }

    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override
    {
        ++events;
        const int port = dp->rgvarg[dp->cArgs - 1].iVal;
        switch (static_cast<Ev>(norvak::EventIndex(id))) {
        case Ev::OnRingDetected: Call(Op::Pickup, {I2(port), I4(0)}); break;
        case Ev::OnAfterPickup: {
            ++answered;
            BStr g = BStr::FromUtf8(greeting), empty;
            BStr msg = BStr::FromUtf8((dir / ("recado" + std::to_string(port) + ".wav")).string());
            Call(Op::EnableCallProgress, {I2(port), I2(4)});
            Call(Op::EnableSilenceDetection, {I2(port), I4(60000), I2(100)});
            if (Call(Op::PlayFile, {I2(port), Str(g.Get()), Str(empty.Get()), I4(0)}) != 0 ||
                Call(Op::RecordFile, {I2(port), Str(msg.Get()), Str(empty.Get())}) != 0)
                ++failures;
            else
                ++recording;
            break;
        }
        case Ev::OnPlayStop:
        case Ev::OnRecordStop:
        case Ev::OnBusyDetected:
        case Ev::OnSilenceDetected: ++failures; break; // none of these should happen while measuring
        default: break;
        }
        return S_OK;
    }
};

void Pump(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        DWORD n = 0;
        CoPumpApartment(2, &n);
    }
}

bool RunOne(int calls, int seconds)
{
    fs::path dir = fs::temp_directory_path() / ("norvak-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const int boards = (calls + 999) / 1000;
    const int perBoard = (calls + boards - 1) / boards;
    std::ofstream(dir / "norvak.conf") << "boards = " << boards << "\nports_per_board = " << perBoard
                                       << "\ntime_scale = 1\n";
    fs::copy_file(SIMBOARDS_CP_DEFAULT_CFG, dir / "cp_default.cfg");
    ::setenv("NORVAK_HOME", dir.c_str(), 1);
    // A greeting longer than the measurement.
    norvakctl::SpeechLikeGenerator g(-18.0, 3, 400);
    std::string greeting = (dir / "greeting.wav").string();
    norvakctl::WriteWavFile(greeting, g.Take(static_cast<size_t>(seconds + 60) * 8000), nullptr);

    ComPtr<IDispatch> control;
    norvakctl::CreateNorvakControl(IID_IDispatch, reinterpret_cast<void**>(control.GetAddressOf()));
    ComPtr<IPersistStreamInit> persist;
    control.As(IID_IPersistStreamInit, &persist);
    persist->InitNew();
    Sink sink;
    sink.control = control.Get();
    sink.greeting = greeting;
    sink.dir = dir;
    ComPtr<IConnectionPointContainer> cpc;
    control.As(IID_IConnectionPointContainer, &cpc);
    ComPtr<IConnectionPoint> cp;
    cpc->FindConnectionPoint(norvak::DIID__DnorvakEvents, cp.GetAddressOf());
    DWORD cookie = 0;
    cp->Advise(&sink, &cookie);

    sink.Call(Op::StartLibrary, {});
    const int ports = sink.Call(Op::GetPortsCount, {});
    BStr cfg = BStr::FromUtf8("cp_default.cfg");
    for (int p = 1; p <= ports; ++p) {
        sink.Call(Op::SetSilenceThreshold, {Sink::I2(p), Sink::I2(-30)});
        sink.Call(Op::CreateCallProgress, {Sink::I2(p), Sink::Str(cfg.Get())});
    }
    auto board = norvakctl::ControlBoard(control.Get());
    auto exchange = norvakctl::ExchangeOf(board);
    norvakctl::CallerScript script;
    script.start = norvakctl::CallerScript::Start::AtAnswer;
    script.then = norvakctl::CallerScript::Then::KeepTalking;
    script.maxHeardSeconds = 0;
    // Calls arrive as traffic does, spread over two seconds, not all in one
    // frame; callers use 16 voices.
    for (int p = 1; p <= calls; ++p) {
        script.seed = static_cast<std::uint32_t>(p % 16 + 1);
        exchange->PlaceCall(p, script, nullptr, nullptr);
        if (p % std::max(1, calls / 100) == 0)
            Pump(20);
    }
    auto setupEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sink.recording + sink.failures < calls && std::chrono::steady_clock::now() < setupEnd)
        Pump(50);
    Pump(1500); // settle: every call past its first seconds
    board->ResetStats();
    auto before = board->Stats();
    norvakctl::RecordEventLatencies(control.Get(), true);
    const long eventsBefore = sink.events;
    Pump(seconds * 1000);
    auto after = board->Stats();
    auto lat = norvakctl::TakeEventLatencies(control.Get());
    const long events = sink.events - eventsBefore;

    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) {
        return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))] / 1e6;
    };
    const auto frames = after.frames - before.frames;
    const auto late = after.lateFrames - before.lateFrames;
    const double meanMs = frames ? (after.totalFrameNs - before.totalFrameNs) / 1e6 / frames : 0;
    const bool ok = late == 0 && sink.failures == 0 && sink.recording == calls;
    std::printf("%6d calls  %5lld frames  late %4lld  frame mean %6.2f ms  max %6.2f ms  load %5.1f%%  "
                "events %6ld  latency p50 %6.2f p99 %6.2f max %6.2f ms  %s\n",
                calls, static_cast<long long>(frames), static_cast<long long>(late), meanMs,
                after.maxFrameNs / 1e6, meanMs / 20.0 * 100.0, events, pct(0.50), pct(0.99),
                lat.empty() ? 0.0 : lat.back() / 1e6, ok ? "real time" : "NOT real time");
    std::fflush(stdout);
    if (sink.failures)
        std::printf("        (%d calls failed to set up or ended early)\n", sink.failures);

    sink.Call(Op::ShutdownLibrary, {});
    Pump(200);
    cp->Unadvise(cookie);
    cp = nullptr;
    cpc = nullptr;
    persist = nullptr;
    control = nullptr;
    fs::remove_all(dir);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> counts = {250, 500, 1000, 1500, 2000};
    int seconds = 10;
    int cpu = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc) {
            counts.clear();
            std::stringstream ss(argv[++i]);
            std::string n;
            while (std::getline(ss, n, ','))
                counts.push_back(std::atoi(n.c_str()));
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (a == "--cpu" && i + 1 < argc) {
            cpu = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--calls N[,N...]] [--seconds S] [--cpu C]\n", argv[0]);
            return 2;
        }
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        std::perror("sched_setaffinity");
    std::printf("simulated boards, one core (cpu %d), %d s of real time per run\n", cpu, seconds);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int best = 0;
    for (int n : counts)
        if (RunOne(n, seconds))
            best = std::max(best, n);
    std::printf("largest number of calls kept in real time: %d\n", best);
    CoUninitialize();
    return 0;
}
