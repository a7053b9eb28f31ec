// The application object: start, the main window, the message loop, message
// boxes and the error reports.
#pragma once

#include "SysUtils.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <new>

class QApplication;
class QWidget;

// Message box flags (values as the platform defines them).
constexpr int MB_OK = 0x0;
constexpr int MB_ICONERROR = 0x10;
constexpr int MB_ICONQUESTION = 0x20;
constexpr int MB_ICONWARNING = 0x30;
constexpr int MB_ICONINFORMATION = 0x40;
constexpr int MB_TASKMODAL = 0x2000;
constexpr int IDOK = 1;

// What a message box shows; handed to the test seam instead of a real box.
struct MessageBoxRequest {
    QString text;
    QString caption;
    int flags = MB_OK; // MB_ICONERROR when an error icon is shown
};
// Answers a box without a person; returns the button pressed (IDOK).
// Code in the hook may deliver control events, as a box's own loop would.
using MessageBoxHook = std::function<int(const MessageBoxRequest&)>;

class TApplication {
public:
    TApplication(int& argc, char** argv);
    ~TApplication();

    // Initialises COM on this thread as a single-threaded apartment and makes
    // the event loop the apartment's call queue.
    void Initialize();
    // Creates the main window: ref refers to the window object before its
    // constructor runs, and is set back to null when construction fails (the
    // exception goes on to the caller).
    template <class T>
    void CreateForm(T*& ref);
    // Shows the main window at its stored place and runs the message loop
    // until it is closed.
    void Run();

    QString ExeName() const;  // full path of the running executable
    QString Title() const;    // file name without directory and without all from its first '.', rest lower case
    QWidget* MainForm() const { return mainForm_; }

    // A modal box: text, caption, flags; returns the button pressed.
    int MessageBox(const QString& text, const QString& caption, int flags);
    // The standard error report for an exception that escaped a handler.
    // Its box runs a loop of its own in which events are still handled; a
    // report raised there opens no box inside the open one: it waits and is
    // shown when the open box closes (in the order raised), and a text that
    // is open or waiting already is not queued again.  So at most one report
    // box is open at any time, whatever a handler raises while it is.
    void HandleException(const std::exception& e);
    void ShowException(const Exception& e);
    // Runs fn and reports any exception that escapes it.
    void Guard(const std::function<void()>& fn);

    // Test seam: answer message boxes without a person (null: real boxes).
    void SetMessageBoxHook(MessageBoxHook hook);
    // Runs before every message box opens (a window whose painting waits for
    // the next pass of the event loop brings itself up to date; null: none).
    void SetBeforeModalHook(std::function<void()> hook) { beforeModal_ = std::move(hook); }

private:
    void Report(const QString& text);

    class EventLoopQueue;
    std::unique_ptr<QApplication> qapp_;
    std::unique_ptr<EventLoopQueue> queue_;
    QWidget* mainForm_ = nullptr;
    MessageBoxHook hook_;
    std::function<void()> beforeModal_;
    bool comInitialized_ = false;
    // The standard error report: whether its box is open, its text, and the
    // distinct texts raised while it was, oldest first.
    bool reportOpen_ = false;
    QString openReport_;
    QStringList waitingReports_;
};

extern TApplication* Application;

// The title rule for an executable's path (pure, for tests).
QString ApplicationTitle(const QString& exePath);

// The run time's last-resort report, shown when the program cannot go on:
// a task-modal box "Application Error" with
// "Exception <class> in module <exe file name> at <address>.\n<message>.\n"
// Returns the exit code (1).  Uses the message box hook when one is set.
int ShowFatalException(const std::exception& e);
// The text of that report (pure, for tests).
QString FatalExceptionText(const std::exception& e, const QString& moduleName);

template <class T>
void TApplication::CreateForm(T*& ref)
{
    void* memory = ::operator new(sizeof(T));
    ref = static_cast<T*>(memory);
    try {
        T* form = new (memory) T();
        if (!mainForm_)
            mainForm_ = form;
    } catch (...) {
        ref = nullptr;
        ::operator delete(memory);
        throw;
    }
}
