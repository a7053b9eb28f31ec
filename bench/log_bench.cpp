// log_bench - what the activity log costs per line: memory and the time that
// WriteLog takes in a handler, with 1,000 lines against 1,000,000 lines.
//
// The program's main window (offscreen, shown) on the simulated control,
// registered in this process.  The log is cleared ("Limpa Log"), then the
// lines of answered calls are written as the handlers write them, 240 lines
// per pass of the event loop (the rings of 240 calls arriving in one frame);
// the loop runs between passes, so the memo shows, lays out and scrolls as
// it does in the program.  Memory per line: the heap in use (mallinfo2)
// after the lines, less the heap in use with the log empty, divided by the
// number of lines; and the same for the process's resident memory (VmRSS,
// what the system gives the program, heap slack and layouts included).  Time per line: WriteLog's mean time in the handlers (the
// loop's passes are timed apart).  At the end of each size: select all and
// copy, checked against the lines written, and the newest line in view.
//
//   log_bench [--lines N[,N...]] [--cpu C|-1]     (default 1000,1000000, cpu 0)
#include "bench/programbench.h"
#include "mainwindow/uPelmora.h"
#include "platform/com/com.h"
#include "platform/vcl/Forms.h"
#include "control/control.h"
#include "telephony/norvakInterface.h"

#include <QApplication>
#include <QClipboard>
#include "mainwindow/LogMemo.h"
#include <QPushButton>
#include <QScrollBar>

#include <malloc.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The heap in use, the free memory given back first.
std::size_t TrimmedHeapInUse()
{
    malloc_trim(0);
    return HeapInUse();
}

// The lines of one answered call, as the handlers write them.
QStringList CallLines(const QString& dir)
{
    return {
        QStringLiteral("Atendeu a chamada..."),
        QStringLiteral("AfterPickup -> Reproduzindo mensagem ") + dir + QStringLiteral("Fraseatendimento.wav"),
        QStringLiteral("OnPlayStop -> Habilitou supervisão de linha com sucesso"),
        QStringLiteral("OnPlayStop -> Gravando Mensagem em ") + dir + QStringLiteral("gravacao.wav"),
        QStringLiteral("OnBusyDetected -> Ocupado...Parando a gravacao..."),
        QStringLiteral("OnRecordStop -> InputBuffer desabilitado com sucesso"),
        QStringLiteral("OnRecordStop -> Desligou..."),
    };
}

struct Result {
    double bytesPerLine = 0;
    double residentPerLine = 0;
    double writeNsPerLine = 0;
    double passUsPerLine = 0;
    bool copyOk = false;
    bool newestInView = false;
};

Result RunOne(int lines, const QStringList& messages)
{
    constexpr int kLinesPerPass = 240;
    TLogMemo* memo = Form1->memStatus;
    Form1->cmdLimpaLog->click();
    QApplication::processEvents();
    const std::size_t before = TrimmedHeapInUse();
    const std::size_t residentBefore = ResidentBytes();
    std::int64_t writeNs = 0, passNs = 0;
    qsizetype chars = 0;
    int written = 0;
    while (written < lines) {
        const auto start = Clock::now();
        const int end = std::min(lines, written + kLinesPerPass);
        for (; written < end; ++written) {
            const QString& message = messages[written % messages.size()];
            chars += message.size() + 1;
            WriteLog(written % 240 + 1, message);
        }
        const auto mid = Clock::now();
        QApplication::processEvents();
        const auto done = Clock::now();
        writeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(mid - start).count();
        passNs += std::chrono::duration_cast<std::chrono::nanoseconds>(done - mid).count();
    }
    Result r;
    r.bytesPerLine = (static_cast<double>(TrimmedHeapInUse()) - static_cast<double>(before)) / lines;
    r.residentPerLine = (static_cast<double>(ResidentBytes()) - static_cast<double>(residentBefore)) / lines;
    r.writeNsPerLine = static_cast<double>(writeNs) / lines;
    r.passUsPerLine = static_cast<double>(passNs) / 1000.0 / lines * kLinesPerPass;

    r.newestInView = memo->viewport()->rect().contains(memo->cursorRectAt({memo->lineCount() - 2, 0}));
    memo->selectAll();
    memo->copy();
    const QString copied = QApplication::clipboard()->text();
    // Every line is "<time> - (Porta N) - message" plus its line break.
    r.copyOk = copied.count(QLatin1Char('\n')) >= lines - 1 && copied.size() > chars
               && copied.endsWith(messages[(lines - 1) % messages.size()] + QLatin1Char('\n'));
    QApplication::clipboard()->clear();
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes = {1000, 1000000};
    int cpu = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lines" && i + 1 < argc) {
            sizes.clear();
            std::stringstream ss(argv[++i]);
            std::string v;
            while (std::getline(ss, v, ','))
                sizes.push_back(std::atoi(v.c_str()));
        } else if (a == "--cpu" && i + 1 < argc) {
            cpu = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--lines N[,N...]] [--cpu C|-1]\n", argv[0]);
            return 2;
        }
    }
    if (cpu >= 0)
        PinProcessTo({cpu});
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    TApplication app(argc, argv);
    Application->Initialize();
    DWORD cookie = 0;
    if (!RegisterLinkedControl(&cookie))
        return 1;
    Application->CreateForm(Form1);
    Form1->show();
    QApplication::processEvents();

    const QStringList messages = CallLines(QCoreApplication::applicationDirPath() + QLatin1Char('/'));
    std::vector<Result> results;
    for (int n : sizes) {
        const Result r = RunOne(n, messages);
        std::printf("%8d lines  memory %7.1f bytes per line (resident %7.1f)  WriteLog %7.0f ns per line  "
                    "loop pass %7.1f us per 240 lines  copy %s  newest line %s\n",
                    n, r.bytesPerLine, r.residentPerLine, r.writeNsPerLine, r.passUsPerLine, r.copyOk ? "ok" : "WRONG",
                    r.newestInView ? "in view" : "NOT in view");
        std::fflush(stdout);
        results.push_back(r);
    }
    if (results.size() >= 2 && results.front().bytesPerLine > 0)
        std::printf("%d lines against %d lines: memory per line %.2fx, WriteLog per line %.2fx\n", sizes.back(),
                    sizes.front(), results.back().bytesPerLine / results.front().bytesPerLine,
                    results.back().writeNsPerLine / results.front().writeNsPerLine);
    Form1->cmdLimpaLog->click();
    CoRevokeClassObject(cookie);
    return 0;
}
