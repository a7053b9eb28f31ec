// program_memory_bench - the whole program's resident memory per log line,
// the lines written by calls.
//
// The program's main window with every handler (offscreen, shown), on the
// simulated boards of one board of --ports ports in lockstep (the media
// clock runs as fast as the window keeps up; --media-threads of them).
// "Inicia Norvak" is pressed once; a first round of calls on every port
// brings the program to what a full board of calls holds (recordings,
// buffers, the greeting), then the log is cleared ("Limpa Log") and rounds
// of calls, one a port, are answered, greeted, recorded and hung up by the
// window's handlers until the log holds LINES lines.  The process's resident
// memory (VmRSS) and heap in use (mallinfo2) are read when the log reaches
// --base lines (1,000) and again at LINES: printed is their growth per line
// between the two, and at LINES the resident memory per line of the whole
// log beside it.
//
//   program_memory_bench [--lines N] [--base B] [--ports P] [--media-threads T] [--cpu C|-1]
#include "bench/programbench.h"
#include "mainwindow/uPelmora.h"
#include "platform/com/com.h"
#include "platform/vcl/Forms.h"
#include "control/control.h"
#include "control/board/board.h"
#include "control/media/recordingwriter.h"
#include "control/lines/sim/exchange.h"
#include "mainwindow/LogMemo.h"
#include "telephony/norvakInterface.h"
#include "telephony/norvakLib_TLB.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds of calls on up to `ports` ports until the log holds `lines` lines.
bool Fill(long lines, int ports)
{
    IUnknown* control = Form1->norvak1->OleObject();
    auto board = norvakctl::ControlBoard(control);
    if (!board)
        return false;
    auto exchange = norvakctl::ExchangeOf(board);
    norvakctl::CallerScript script;
    script.talkMs = 500;
    script.then = norvakctl::CallerScript::Then::HangUp;
    script.maxHeardSeconds = 0;
    while (static_cast<long>(Form1->memStatus->lineCount()) < lines) {
        // About 6 lines a call: the last round only as many as needed.
        const long left = (lines - static_cast<long>(Form1->memStatus->lineCount()) + 5) / 6;
        const int n = static_cast<int>(std::min<long>(ports, std::max<long>(1, left)));
        std::vector<std::shared_ptr<norvakctl::Call>> calls;
        for (int p = 1; p <= n; ++p) {
            script.seed = static_cast<std::uint32_t>(p % 16 + 1);
            std::shared_ptr<norvakctl::Call> call;
            std::string error;
            if (exchange->PlaceCall(p, script, &call, &error) != norvakctl::PlaceStatus::Ok) {
                std::fprintf(stderr, "port %d: %s\n", p, error.c_str());
                return false;
            }
            calls.push_back(call);
        }
        if (!Pump(600000, [&] { return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->Ended(); }); }))
            return false;
        // Every port back on hook before the next round.
        Pump(60000, [&] {
            for (int p = 1; p <= n; ++p)
                if (board->Status(p).offHook)
                    return false;
            return true;
        });
    }
    QCoreApplication::processEvents();
    return true;
}

struct Reading {
    long lines;
    std::size_t rss, heap, memo;
};

// Read once the recording writer has written everything handed to it: in
// lockstep the calls run faster than real time, and the seconds waiting for
// the disk are not the log's.
Reading Read()
{
    norvakctl::WaitForRecordingWriter();
    QCoreApplication::processEvents();
    malloc_trim(0);
    return Reading{static_cast<long>(Form1->memStatus->lineCount()), ResidentBytes(), HeapInUse(),
                   Form1->memStatus->StoreBytes()};
}

} // namespace

int main(int argc, char** argv)
{
    long lines = 1000000, base = 1000;
    int ports = 1000, threads = 1, cpu = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lines" && i + 1 < argc)
            lines = std::atol(argv[++i]);
        else if (a == "--base" && i + 1 < argc)
            base = std::atol(argv[++i]);
        else if (a == "--ports" && i + 1 < argc)
            ports = std::max(1, std::atoi(argv[++i]));
        else if (a == "--media-threads" && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cpu" && i + 1 < argc)
            cpu = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--lines N] [--base B] [--ports P] [--media-threads T] [--cpu C|-1]\n",
                         argv[0]);
            return 2;
        }
    }
    if (base < 1 || lines <= base) {
        std::fprintf(stderr, "--lines must be above --base\n");
        return 2;
    }
    if (cpu >= 0)
        PinProcessTo({cpu});
    const fs::path home = MakeProgramHome("memory", CP_DEFAULT_CFG);
    if (home.empty())
        return 1;
    std::ofstream(home / "norvak.conf") << "boards = 1\nports_per_board = " << ports
                                        << "\nmedia_threads = " << threads << "\ntime_scale = lockstep\nline_socket = " << (home / "line.sock").string()
                                        << "\n";

    TApplication app(argc, argv);
    DWORD cookie = 0;
    if (!OpenMainWindow(&cookie))
        return 1;
    Form1->cmdIniciaNorvak->click();
    if (!norvakctl::ControlBoard(Form1->norvak1->OleObject())) {
        std::fprintf(stderr, "the library did not start:\n%s\n", qPrintable(Form1->memStatus->toPlainText()));
        return 1;
    }
    std::printf("whole program, window shown, %s, %d ports in lockstep (%d media threads), log lines written by "
                "calls\n",
                cpu >= 0 ? ("cpu " + std::to_string(cpu)).c_str() : "all cores", ports, threads);
    const fs::path dir = QCoreApplication::applicationDirPath().toStdString();
    // A full board of calls first: what the calls themselves keep is not
    // counted per line.
    const auto t0 = Clock::now();
    if (!Fill(static_cast<long>(ports) * 5, ports))
        return 1;
    Form1->cmdLimpaLog->click();
    const Reading empty = Read();
    if (!Fill(base, ports))
        return 1;
    const Reading at = Read();
    if (!Fill(lines, ports))
        return 1;
    const Reading end = Read();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double dl = static_cast<double>(end.lines - at.lines);
    std::printf("%ld lines against %ld lines (%.0f s): resident %.1f bytes per line, heap in use %.1f bytes per line "
                "(the log's own store %.1f); the whole log from empty: resident %.1f bytes per line\n",
                end.lines, at.lines, seconds, (static_cast<double>(end.rss) - static_cast<double>(at.rss)) / dl,
                (static_cast<double>(end.heap) - static_cast<double>(at.heap)) / dl,
                (static_cast<double>(end.memo) - static_cast<double>(at.memo)) / dl,
                (static_cast<double>(end.rss) - static_cast<double>(empty.rss)) / static_cast<double>(end.lines));
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(dir / "gravacao_arquivo", ec);
    Form1->cmdFinalizaNorvak->click();
    CoRevokeClassObject(cookie);
    fs::remove(dir / "gravacao.wav", ec);
    fs::remove_all(home, ec);
    return 0;
}
