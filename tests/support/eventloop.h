// The user-interface thread's loop in the end-to-end tests that run the main
// window in their own process: run until a condition holds, with a bound.
// A timer ticks while it runs, so that a condition that no event announces
// (a time that has come, a flag set by another thread) is still looked at.
// Header only: the tests that use it link Qt already.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace e2e {

// Runs the loop until done() holds (true) or the time is up (false); done()
// is looked at after every round of events, at least every tick.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds tick = std::chrono::milliseconds(50))
{
    QTimer ticker;
    ticker.start(static_cast<int>(tick.count()));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace e2e
