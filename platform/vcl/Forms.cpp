// The application object, message boxes and the error reports.
#include "Forms.h"

#include "platform/com/apartment.h"
#include "platform/com/registry.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QFileInfo>
#include <QLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QWidget>

#include <xcb/xcb.h>

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

TApplication* Application = nullptr;

#if defined(__SANITIZE_THREAD__)
#define PELMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELMORA_TSAN 1
#endif
#endif
#ifdef PELMORA_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
namespace {
char gHandOver; // the synchronisation point of the hand-over below
}
#endif

// The apartment's call queue is Qt's event loop: posted calls run on the
// user-interface thread, one at a time and in order, also in modal loops.
class TApplication::EventLoopQueue final : public IApartmentQueue {
public:
    void Post(APARTMENTCALL call) override
    {
#ifdef PELMORA_TSAN
        // Qt's event queue synchronises with locks ThreadSanitizer does not
        // see (Qt is not built with it): state that what the posting thread
        // did before the post happens before the call on the user-interface
        // thread.
        call = [c = std::move(call)]() mutable {
            __tsan_acquire(&gHandOver);
            c();
        };
        __tsan_release(&gHandOver);
#endif
        QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
    }
};

namespace {

// Reports an exception that escapes an event handler, as a last safety net
// behind Guard (which handlers use).
class ReportingApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            if (Application)
                Application->HandleException(e);
            return false;
        }
    }
};

QMessageBox::Icon IconFor(int flags)
{
    switch (flags & 0xF0) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONWARNING:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

QString ClassNameOf(const std::exception& e)
{
    if (const auto* ex = dynamic_cast<const Exception*>(&e))
        return QString::fromLatin1(ex->ClassName());
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    QString result = QString::fromLatin1(status == 0 && name ? name : typeid(e).name());
    std::free(name);
    return result;
}

QString MessageOf(const std::exception& e)
{
    if (const auto* ex = dynamic_cast<const Exception*>(&e))
        return ex->Message();
    return QString::fromUtf8(e.what());
}

// The window's icon name for the window system.  Qt writes the EWMH one
// (_NET_WM_ICON_NAME) from the widget's icon text; on X11 the ICCCM one
// (WM_ICON_NAME, Latin-1), which window managers and taskbars without EWMH
// read, is written here.
//
// libxcb is in every process that has opened an X display through Qt (Qt's
// X11 support is built on it); its two calls are taken from there, so that
// the program is not linked against it: one more library linked puts one
// more object in the search of every symbol bound at start.
void SetIconName(QWidget* window, const QString& name)
{
    window->setWindowIconText(name);
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    using ChangeProperty = xcb_void_cookie_t (*)(xcb_connection_t*, uint8_t, xcb_window_t, xcb_atom_t, xcb_atom_t,
                                                 uint8_t, uint32_t, const void*);
    using Flush = int (*)(xcb_connection_t*);
    const auto changeProperty = reinterpret_cast<ChangeProperty>(dlsym(RTLD_DEFAULT, "xcb_change_property"));
    const auto flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "xcb_flush"));
    if (!connection || !changeProperty || !flush)
        return;
    const QByteArray latin1 = name.toLatin1();
    changeProperty(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                   XCB_ATOM_WM_ICON_NAME, XCB_ATOM_STRING, 8, static_cast<uint32_t>(latin1.size()), latin1.constData());
    flush(connection);
}

QString ExecutablePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

} // namespace

// The application title is the program's name on the desktop: the
// application's name (the class of its windows, WM_CLASS), and the main
// window's icon name (what a taskbar shows), while the window's caption
// stays its own.
TApplication::TApplication(int& argc, char** argv)
    : qapp_(std::make_unique<ReportingApplication>(argc, argv))
{
    Application = this;
    QCoreApplication::setApplicationName(Title());
}

TApplication::~TApplication()
{
    delete mainForm_;
    mainForm_ = nullptr;
    if (comInitialized_) {
        CoSetApartmentQueue(nullptr);
        CoUninitialize();
    }
    if (Application == this)
        Application = nullptr;
}

void TApplication::Initialize()
{
    if (comInitialized_)
        return;
    OleCheck(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    comInitialized_ = true;
    queue_ = std::make_unique<EventLoopQueue>();
    OleCheck(CoSetApartmentQueue(queue_.get()));
}

void TApplication::Run()
{
    if (!mainForm_)
        return;
    SetIconName(mainForm_, Title());
    // The layout takes its size constraints now, before the window exists
    // on the screen: the window is made with them (the same minimum size as
    // when show() activates it), instead of sending them as a change right
    // after, which platforms without size hints (offscreen) report with a
    // warning at every start.
    if (QLayout* layout = mainForm_->layout())
        layout->activate();
    mainForm_->show();
    qapp_->exec();
}

QString TApplication::ExeName() const
{
    return QCoreApplication::applicationFilePath();
}

QString TApplication::Title() const
{
    return ApplicationTitle(ExeName());
}

QString ApplicationTitle(const QString& exePath)
{
    QString name = QFileInfo(exePath).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

int TApplication::MessageBox(const QString& text, const QString& caption, int flags)
{
    if (beforeModal_)
        beforeModal_();
    if (hook_)
        return hook_(MessageBoxRequest{text, caption, flags});
    QMessageBox box(IconFor(flags), caption, text, QMessageBox::Ok, QApplication::activeWindow());
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return IDOK;
}

void TApplication::HandleException(const std::exception& e)
{
    if (const auto* ex = dynamic_cast<const Exception*>(&e))
        ShowException(*ex);
    else
        Report(WithFullStop(QString::fromUtf8(e.what())));
}

void TApplication::ShowException(const Exception& e)
{
    Report(WithFullStop(e.Message()));
}

// A handler that fails once a second while a report box is open (a setting
// that is no integer, read at every OnRecording) would otherwise open a box
// inside the open box's loop, one more each second, until the stack runs
// out.  Here the first report's box shows every report raised meanwhile,
// one after the other once it closes, and the failing handlers return at
// once.
void TApplication::Report(const QString& text)
{
    if (reportOpen_) {
        if (text != openReport_ && !waitingReports_.contains(text))
            waitingReports_.append(text);
        return;
    }
    struct Closing {
        TApplication* app;
        ~Closing()
        {
            app->reportOpen_ = false;
            app->openReport_.clear();
            app->waitingReports_.clear();
        }
    } closing{this};
    reportOpen_ = true;
    openReport_ = text;
    for (;;) {
        MessageBox(openReport_, Title(), MB_OK | MB_ICONERROR);
        if (waitingReports_.isEmpty())
            break;
        openReport_ = waitingReports_.takeFirst();
    }
}

void TApplication::Guard(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        HandleException(e);
    }
}

void TApplication::SetMessageBoxHook(MessageBoxHook hook)
{
    hook_ = std::move(hook);
}

QString FatalExceptionText(const std::exception& e, const QString& moduleName)
{
    const auto* ex = dynamic_cast<const Exception*>(&e);
    const auto address = reinterpret_cast<quintptr>(ex ? ex->ExceptAddr() : nullptr);
    return QStringLiteral("Exception %1 in module %2 at %3.\n%4\n")
        .arg(ClassNameOf(e), moduleName,
             QStringLiteral("%1").arg(static_cast<qulonglong>(address), 16, 16, QLatin1Char('0')).toUpper(),
             EndedWithFullStop(MessageOf(e)));
}

int ShowFatalException(const std::exception& e)
{
    const QString text = FatalExceptionText(e, QFileInfo(ExecutablePath()).fileName());
    const QString caption = QStringLiteral("Application Error");
    // A class that is not registered: the box says only that; standard
    // error says which class, and where it was looked for and why each
    // place did not give it.
    if (const auto* ole = dynamic_cast<const EOleSysError*>(&e); ole && ole->ErrorCode() == REGDB_E_CLASSNOTREG) {
        if (const std::string where = CoLastClassNotRegistered(); !where.empty()) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(QFileInfo(ExecutablePath()).fileName()), where.c_str());
            std::fflush(stderr);
        }
    }
    if (Application)
        Application->MessageBox(text, caption, MB_OK | MB_ICONERROR | MB_TASKMODAL);
    else
        std::fprintf(stderr, "%s: %s", qPrintable(caption), qPrintable(text));
    return 1;
}
