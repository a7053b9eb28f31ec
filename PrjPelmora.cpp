// Program entry: the application object, the main window, the message loop.
#include "mainwindow/uPelmora.h"
#include "platform/vcl/Forms.h"

#include <cstdio>
#include <cstdlib>

namespace {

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

} // namespace

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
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
