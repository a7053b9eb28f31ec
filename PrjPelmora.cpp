// Program entry: the application object, the main window, the message loop.
#include "mainwindow/uPelmora.h"
#include "platform/vcl/Forms.h"

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    } catch (const std::exception& e) {
        return ShowFatalException(e);
    }
    return 0;
}
