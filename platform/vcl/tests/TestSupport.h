// Support for test programs of the application layer and of the modules
// above it: the one application object of a test program, and QString in
// GoogleTest's messages.
#pragma once

#include "platform/vcl/Forms.h"

#include <QString>

#include <ostream>
#include <string>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

// The application of the test program, created and initialised at the first
// call (with programName as its argv[0]) and kept to the program's end.
inline TApplication& TestApplication(const char* programName)
{
    static std::string name = programName;
    static int argc = 1;
    static char* argv[] = {name.data(), nullptr};
    static TApplication* app = [] {
        auto* a = new TApplication(argc, argv);
        a->Initialize();
        return a;
    }();
    return *app;
}
