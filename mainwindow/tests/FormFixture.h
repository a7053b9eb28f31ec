// A test fixture that starts the application with the main window built from
// its stored form around the scriptable test control, and reads back what the
// window did: the log lines, the control's operations and the message boxes.
#pragma once

#include "mainwindow/uPelmora.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/tests/TestSupport.h"
#include "telephony/norvakLib_TLB.h"
#include "telephony/tests/testcontrol/TestControl.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class FormTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The application with its message box hook, but no window yet.
    void StartApplication();

    ITestControl& Control() { return *control_.Get(); }

    // The control answers every call of the operation with reply.
    void Script(norvak::Op op, TestReply reply);
    void ScriptStatus(norvak::Op op, SHORT status) { Script(op, TestReply::Status(status)); }
    void ScriptDriverEnabled(bool enabled);

    // Fires an event with its arguments in declared order, each as the
    // variant type of its parameter.
    void Fire(norvak::Ev event, const std::vector<LONG>& args);

    // The log without the time: "(Porta 2) - text" or "text" for no port.
    QStringList Log() const;
    // The operations and property reads that reached the control since the
    // last Forget, as "Name(arg, ...)" with texts in quotes; a text buffer's
    // handle is written "buf".
    std::vector<std::string> Calls() const;
    // Forgets the log lines and the recorded calls so far.
    void Forget();

    // Message boxes shown so far; while one is "open", whileBoxOpen runs
    // (once per box) as code would in the box's own loop.
    std::vector<MessageBoxRequest> boxes;
    std::function<void(const MessageBoxRequest&)> whileBoxOpen;

private:
    std::unique_ptr<TApplication> app_;
    ComPtr<ITestControl> control_;
};

// The directory of the running executable with its trailing separator.
QString ProgramDirectory();

// "(Porta p) - text", the log line of a port without its time.
QString PortLine(int port, const QString& text);
QStringList PortLines(int port, const QStringList& texts);
