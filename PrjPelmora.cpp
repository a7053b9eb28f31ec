// Program entry: the application object, the main window, the message loop.
//
// Before the application object exists the program makes sure that it has a
// window system to open: where there is none (no DISPLAY, no WAYLAND_DISPLAY,
// no QT_QPA_PLATFORM) or the one named cannot be reached, it writes one line
// on the standard error stream that says how to run it without a desktop and
// ends with exit code 1, instead of Qt's page of plugin messages and abort.
// While the application object is being created, Qt's messages are held
// back: they are written as usual once it exists, and dropped when Qt gives
// up (its fatal message is where that line comes from).
#include "mainwindow/uPelmora.h"
#include "platform/vcl/Forms.h"

#include <QByteArray>
#include <QList>
#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr int kExitNoDisplay = 1;
// How the program was started (argv[0]), for the hint: the command to type.
const char* startedAs = "PrjPelmora";

// With PELMORA_ANSWER_BOXES set, every message box is written to the
// standard error stream (flags, caption, text, then a line "--") and
// answered with OK, so that a run needs no person (the end-to-end tests).
void AnswerBoxesWhenAsked()
{
    const char* answer = std::getenv("PELMORA_ANSWER_BOXES");
    if (!answer || !*answer)
        return;
    Application->SetMessageBoxHook([](const MessageBoxRequest& box) {
        std::fprintf(stderr, "box 0x%x %s\n%s\n--\n", static_cast<unsigned>(box.flags), qPrintable(box.caption),
                     box.text.toUtf8().constData());
        std::fflush(stderr);
        return IDOK;
    });
}

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

[[noreturn]] void NoDisplay(const QByteArray& why)
{
    // The program answers only once "Inicia Norvak" is pressed: the ways
    // where it can be come first, those where nothing can press it last.
    std::fprintf(stderr,
                 "PrjPelmora: %s; without a desktop run it as \"QT_QPA_PLATFORM=vnc %s\" and press \"Inicia "
                 "Norvak\" in a VNC viewer on port 5900 (package qt6-qpa-plugins), or on Xvfb with xdotool pressing "
                 "it (packages xvfb and xdotool; the recipe: PrjPelmora(1) or README.md, \"Without a desktop\"); in "
                 "\"xvfb-run -a %s\" or with QT_QPA_PLATFORM=offscreen the window is shown to nobody, and nothing "
                 "can press \"Inicia Norvak\"\n",
                 why.constData(), startedAs, startedAs);
    std::fflush(stderr);
    std::_Exit(kExitNoDisplay);
}

// Whether Qt is told which platform to use, by environment or argument.
bool PlatformChosen(int argc, char** argv)
{
    if (IsSet("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    return false;
}

// Qt's messages while the application object is created.
struct HeldMessage {
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};
QList<HeldMessage>* heldMessages = nullptr;

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        // What the window system was asked for, as the environment names it.
        QByteArray named;
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            if (!IsSet(name))
                continue;
            named += (named.isEmpty() ? "" : ", ") + QByteArray(name) + "=" + qgetenv(name);
        }
        NoDisplay("no display could be opened (" + (named.isEmpty() ? QByteArray("DISPLAY is not set") : named) + ")");
    }
    heldMessages->append(
        {type, context.file, context.function, context.category, context.line, text});
}

// Creates the application object; a window system that cannot be opened
// ends the program here (see the file comment).
class CheckedApplication {
public:
    CheckedApplication(int& argc, char** argv)
    {
        if (argc > 0 && argv[0] && *argv[0])
            startedAs = argv[0];
        if (!PlatformChosen(argc, argv) && !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY"))
            NoDisplay("no display found (DISPLAY and WAYLAND_DISPLAY are not set)");
        QList<HeldMessage> held;
        heldMessages = &held;
        const QtMessageHandler previous = qInstallMessageHandler(HoldMessage);
        app_.emplace(argc, argv);
        qInstallMessageHandler(previous);
        heldMessages = nullptr;
        for (const HeldMessage& m : held) {
            const QMessageLogContext context(m.file.isEmpty() ? nullptr : m.file.constData(), m.line,
                                             m.function.isEmpty() ? nullptr : m.function.constData(),
                                             m.category.isEmpty() ? nullptr : m.category.constData());
            qt_message_output(m.type, context, m.text);
        }
    }

private:
    std::optional<TApplication> app_;
};

} // namespace

int main(int argc, char** argv)
{
    CheckedApplication app(argc, argv);
    AnswerBoxesWhenAsked();
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    } catch (const std::exception& e) {
        return ShowFatalException(e);
    }
    return 0;
}
