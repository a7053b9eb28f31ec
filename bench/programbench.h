// programbench.h - what the whole-program benches share: the process's
// memory (resident, heap in use), the user-interface loop run until a
// condition holds, the process pinned to cores, the program's own NORVAK_HOME
// and its main window opened on the linked simulated control.
//
// Used by log_bench, program_memory_bench, program_capacity_bench and
// program_sip_bench; each keeps its own measurement.
#pragma once

#include "bench/linkedcontrol.h"
#include "mainwindow/uPelmora.h"
#include "platform/vcl/Forms.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <malloc.h>
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// The process's resident memory in bytes (VmRSS of /proc/self/status).
inline std::size_t ResidentBytes()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    std::size_t kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %zu kB", &kb) == 1)
            break;
    std::fclose(f);
    return kb * 1024;
}

// The heap in use in bytes (mallinfo2: allocated blocks and mapped ones).
// It does not trim the heap: a caller that wants the free memory given back
// first calls malloc_trim(0).
inline std::size_t HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Runs the user-interface loop for ms, or until done holds (a 20 ms timer
// wakes the loop to look at done); false when ms ran out first.
template <class Done>
bool Pump(int ms, Done done)
{
    using BenchClock = std::chrono::steady_clock;
    QTimer tick;
    tick.start(20);
    const auto end = BenchClock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (BenchClock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// This thread, and so every thread made after it, on the given cores.
inline void PinProcessTo(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        std::perror("sched_setaffinity");
}

// The program's environment: Qt offscreen (unless QT_QPA_PLATFORM is set), a
// NORVAK_HOME of its own (/tmp/pelmora-<name>-XXXXXX) holding a copy of
// cpDefaultCfg, no NORVAK_LINE_SOCKET.  Returns the home, empty when it
// cannot be made.
inline std::filesystem::path MakeProgramHome(const char* name, const char* cpDefaultCfg)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string tmpl = std::string("/tmp/pelmora-") + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return {};
    const std::filesystem::path home = tmpl;
    std::filesystem::copy_file(cpDefaultCfg, home / "cp_default.cfg");
    ::setenv("NORVAK_HOME", home.c_str(), 1);
    ::unsetenv("NORVAK_LINE_SOCKET");
    return home;
}

// Once the TApplication is made: the program's main window, shown, on the
// linked simulated control (*cookie for CoRevokeClassObject); a message box
// is printed on stderr and answered OK.  False when the control cannot be
// registered.
inline bool OpenMainWindow(DWORD* cookie)
{
    Application->Initialize();
    Application->SetMessageBoxHook([](const MessageBoxRequest& box) {
        std::fprintf(stderr, "message box: %s: %s\n", qPrintable(box.caption), qPrintable(box.text));
        return IDOK;
    });
    if (!RegisterLinkedControl(cookie))
        return false;
    Application->CreateForm(Form1);
    Form1->show();
    QCoreApplication::processEvents();
    return true;
}
