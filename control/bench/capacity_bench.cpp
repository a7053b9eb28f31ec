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
#include "control/bench/answering.h"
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

using capbench::AnsweringSink;
using capbench::Pump;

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

    AnsweringSink sink;
    sink.greeting = greeting;
    sink.dir = dir;
    capbench::ConnectedControl control(sink);

    sink.Call(Op::StartLibrary, {});
    sink.PreparePorts(sink.Call(Op::GetPortsCount, {}));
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
    while (sink.recording + sink.failures + sink.stops < calls && std::chrono::steady_clock::now() < setupEnd)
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
    const int failed = sink.failures + sink.stops;
    const bool ok = late == 0 && failed == 0 && sink.recording == calls;
    std::printf("%6d calls  %5lld frames  late %4lld  frame mean %6.2f ms  max %6.2f ms  load %5.1f%%  "
                "events %6ld  latency p50 %6.2f p99 %6.2f max %6.2f ms  %s\n",
                calls, static_cast<long long>(frames), static_cast<long long>(late), meanMs,
                after.maxFrameNs / 1e6, meanMs / 20.0 * 100.0, events, pct(0.50), pct(0.99),
                lat.empty() ? 0.0 : lat.back() / 1e6, ok ? "real time" : "NOT real time");
    std::fflush(stdout);
    if (failed)
        std::printf("        (%d calls failed to set up or ended early)\n", failed);

    control.Close();
    fs::remove_all(dir);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    capbench::Options options;
    options.counts = {250, 500, 1000, 1500, 2000};
    if (!capbench::ParseOptions(argc, argv, &options))
        return 2;
    const int seconds = options.seconds, cpu = options.cpu;
    capbench::PinToCpu(cpu);
    std::printf("simulated boards, one core (cpu %d), %d s of real time per run\n", cpu, seconds);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int best = 0;
    for (int n : options.counts)
        if (RunOne(n, seconds))
            best = std::max(best, n);
    std::printf("largest number of calls kept in real time: %d\n", best);
    CoUninitialize();
    return 0;
}
