/*
 * Runs the real window against a scripted control and turns what happened into plain text that
 * tests can compare. StartApplication() comes first, since the form and the message box hook need
 * the application; the control is then taken from the form. Calls() and Log() read records that
 * grow until Forget() empties them.
 */
#include "FormFixture.h"

#include "platform/vcl/WideString.h"

#include <QCoreApplication>
#include "mainwindow/LogMemo.h"
#include <QRegularExpression>

namespace {

int argc = 1;
char programName[] = "pelmora_test";
char* argv[] = {programName, nullptr};

std::string Describe(const RecordedArg& arg)
{
    switch (arg.vt) {
    case VT_BSTR:
        return '"' + QString::fromStdU16String(arg.text).toStdString() + '"';
    default:
        return std::to_string(arg.value);
    }
}

std::string NameOf(DISPID dispid)
{
    // Operations are searched before properties; an id found in neither is written as its number,
    // such as "#12", so an unexpected call still shows in a comparison.
    for (const auto& op : norvak::kOperations)
        if (op.dispid == dispid)
            return std::string(op.name);
    for (const auto& prop : norvak::kProperties)
        if (prop.dispid == dispid)
            return std::string(prop.name);
    return "#" + std::to_string(dispid);
}

// The declared position of an operation's text buffer handle (none: npos).
std::size_t BufferArgument(DISPID dispid)
{
    if (dispid == norvak::Info(norvak::Op::GetVersion).dispid)
        return 0;
    if (dispid == norvak::Info(norvak::Op::GetErrorMessage).dispid)
        return 1;
    return std::string::npos;
}

} // namespace

void FormTest::SetUp()
{
    StartApplication();
    Application->CreateForm(Form1);
    control_ = TestControlOf(Form1->norvak1->OleObject());
    ASSERT_TRUE(control_);
}

void FormTest::StartApplication()
{
    // These are globals that outlive a test, so each start sets them back.
    PortCount = 0;
    CardCount = 0;
    std::fill(std::begin(ErrorText), std::end(ErrorText), '\0');
    RecordStopRequested = 0;

    app_ = std::make_unique<TApplication>(argc, argv);
    Application->Initialize();
    Application->SetMessageBoxHook([this](const MessageBoxRequest& box) {
        boxes.push_back(box);
        if (whileBoxOpen) {
            // The hook is emptied before it runs, so a second box opened from inside it does not
            // run it again. The outer box is already in the list by then.
            auto run = std::exchange(whileBoxOpen, nullptr);
            run(box);
        }
        return IDOK;
    });
}

void FormTest::TearDown()
{
    // The fixture lets go of the control before the application is destroyed, and the global form
    // pointer is cleared last because its window is gone.
    control_ = nullptr;
    app_.reset(); // destroys the window
    Form1 = nullptr;
}

void FormTest::Script(norvak::Op op, TestReply reply)
{
    control_->Script(norvak::Info(op).dispid, std::move(reply));
}

void FormTest::ScriptDriverEnabled(bool enabled)
{
    control_->Script(norvak::Info(norvak::Prop::DriverEnabled).dispid, TestReply::Raw(VT_BOOL, enabled ? -1 : 0));
}

void FormTest::Fire(norvak::Ev event, const std::vector<LONG>& args)
{
    // Plain VARIANTs in one array (integers own nothing).
    const norvak::EventInfo& info = norvak::Info(event);
    // Arguments stay in declared order here, and there must be no more of them than the event has
    // parameters.
    std::vector<VARIANT> variants(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        VariantInit(&variants[i]);
        if (info.params[i] == norvak::Param::I4) {
            variants[i].vt = VT_I4;
            variants[i].lVal = args[i];
        } else {
            variants[i].vt = VT_I2;
            variants[i].iVal = static_cast<SHORT>(args[i]);
        }
    }
    EXPECT_EQ(control_->Fire(info.dispid, variants.data(), static_cast<UINT>(variants.size())), S_OK);
}

QStringList FormTest::Log() const
{
    static const QRegularExpression timePrefix(QStringLiteral("^<[^>]*> - "));
    QStringList lines = Form1->memStatus->toPlainText().split(QLatin1Char('\n'));
    // Each log line ends with a line break, so the split leaves an empty piece at the end.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString& line : lines)
        line.remove(timePrefix);
    return lines;
}

std::vector<std::string> FormTest::Calls() const
{
    std::vector<std::string> calls;
    for (const RecordedInvoke& invoke : control_->Invokes()) {
        std::string call = NameOf(invoke.dispid);
        if (invoke.flags & DISPATCH_PROPERTYGET) {
            calls.push_back(call);
            continue;
        }
        call += '(';
        const std::size_t bufferArg = BufferArgument(invoke.dispid);
        for (std::size_t i = 0; i < invoke.args.size(); ++i) {
            // Arguments are recorded last first, as COM passes them: for SetSilenceThreshold(1,
            // -30), args[0] is -30 and args[1] is 1.
            const RecordedArg& arg = invoke.args[invoke.args.size() - 1 - i];
            // A zero handle is written as a number, so a missing buffer does not pass for "buf".
            call += (i == 0 ? "" : ", ") + (i == bufferArg && arg.value != 0 ? std::string("buf") : Describe(arg));
        }
        calls.push_back(call + ')');
    }
    return calls;
}

void FormTest::Forget()
{
    Form1->memStatus->clear();
    control_->ClearRecords();
}

QString ProgramDirectory()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

QString PortLine(int port, const QString& text)
{
    return QStringLiteral("(Porta %1) - ").arg(port) + text;
}

QStringList PortLines(int port, const QStringList& texts)
{
    QStringList lines;
    for (const QString& text : texts)
        lines << PortLine(port, text);
    return lines;
}
