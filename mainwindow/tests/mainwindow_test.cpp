// The main window as its stored form builds it, its log, its own two
// buttons, and the start of the program when the window cannot be built.
#include "FormFixture.h"

#include "platform/com/registry.h"

#include <QApplication>
#include <QDir>
#include <QBitmap>
#include <QDesktopServices>
#include <QFile>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include "mainwindow/LogMemo.h"
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <fontconfig/fontconfig.h>

#include <cstring>

namespace {

// The family that fontconfig gives a program asking for `family`.
QString FontconfigFamilyFor(const char* family)
{
    QString result;
    // The pattern belongs to this function and is destroyed at the end. If it cannot be made, the
    // result is empty, and the test that asks for it stops there with a message.
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    if (!pattern)
        return result;
    // Fontconfig expects both substitutions, the configured rules first and then the defaults,
    // before a match is looked for. The null configuration means the current one.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult found = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &found)) {
        // The name points into the matched pattern, so it is copied into the result before that
        // pattern is destroyed.
        FcChar8* name = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name)
            result = QString::fromUtf8(reinterpret_cast<const char*>(name));
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return result;
}

// Where a control stands: its parent's name ("" for the unnamed panel) and
// its stored rectangle; a label's size is that of its caption.
struct Placement {
    const char* name;
    const char* parent;
    QRect rect;
    // When set, the size in rect is not compared; the control must have its own size hint instead,
    // which depends on the font in use.
    bool autoSize = false;
};

// clang-format off
const Placement kPlacements[] = {
    {"Panel1",            "clientContents", {0, 1, 349, 83}},
    {"",                  "clientContents", {0, 86, 349, 54}},
    {"Panel2",            "clientContents", {0, 247, 352, 183}},
    {"Panel3",            "clientContents", {0, 140, 350, 64}},
    {"Panel4",            "clientContents", {0, 204, 351, 43}},
    {"Image1",            "Panel1", {193, 2, 156, 79}},
    {"cmdIniciaNorvak",   "Panel1", {8, 6, 105, 25}},
    {"cmdFinalizaNorvak", "Panel1", {8, 30, 105, 25}},
    {"cmdLeiaMe",         "Panel1", {8, 54, 105, 25}},
    {"Label1",            "",       {8, 10, 35, 13}, true},
    {"Label2",            "",       {7, 31, 189, 13}, true},
    {"txtPorta",          "",       {45, 5, 45, 21}},
    {"txtTempoGravacao",  "",       {197, 26, 57, 21}},
    {"cmdLimpaLog",       "Panel2", {272, 3, 78, 25}},
    {"memStatus",         "Panel2", {3, 29, 347, 150}},
    {"norvak1",           "Panel2", {272, 40, 32, 32}},
    {"Label3",            "Panel3", {6, 12, 135, 13}, true},
    {"Label4",            "Panel3", {6, 37, 189, 13}, true},
    {"txtLimiar",         "Panel3", {144, 8, 49, 21}},
    {"txtTempoSilencio",  "Panel3", {195, 32, 57, 21}},
    {"lblStatus",         "Panel4", {6, 7, 96, 13}, true},
    {"lblStatus1",        "Panel4", {6, 24, 116, 13}, true},
};
// clang-format on

QWidget* Named(const char* name)
{
    // The panel has no name to search for, so it is reached as the parent of Label1, which the
    // table lists as standing on it.
    if (!*name)
        return Form1->Label1->parentWidget(); // the unnamed panel
    return Form1->findChild<QWidget*>(QString::fromLatin1(name));
}

// Builds the expected bytes from their values: four 32-bit numbers take 16 bytes, the paths 43 and
// 32 characters with a length byte each. That makes 93, the size the test of the stored state
// expects in "Load(93)".
QByteArray StoredControlState()
{
    QByteArray bytes;
    // Writes the low byte first on any machine: 2646 is 0x0A56 and becomes 56 0A 00 00.
    const auto put32 = [&](qint32 v) {
        for (int i = 0; i < 4; ++i)
            bytes.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // One length byte goes before the characters and no zero after them, so a path may have at
    // most 255 characters.
    const auto putPath = [&](const char* path) {
        bytes.append(static_cast<char>(std::strlen(path)));
        bytes.append(path);
    };
    put32(0x00040000);
    put32(2646);
    put32(1323);
    put32(0);
    putPath("C:\\Arquivos de programas\\Norvak4\\StockSigs\\");
    putPath("C:\\Arquivos de programas\\Norvak4");
    return bytes;
}

// Receives the documents that the program asks the desktop to open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this slot by its name, so it has to stay a slot of a class with
    // Q_OBJECT. That is also why the moc output is included at the end.
    void open(const QUrl& url) { urls << url; }
};

} // namespace

using WindowTest = FormTest;

TEST_F(WindowTest, EveryControlStandsAtItsStoredPlace)
{
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.name);
        QWidget* control = Named(p.name);
        // A missing control ends the test here, as the checks below use the pointer.
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->objectName(), QString::fromLatin1(p.name));
        EXPECT_EQ(control->parentWidget()->objectName(), QString::fromLatin1(p.parent));
        // The position is relative to the parent, which was checked just before; a control on the
        // wrong panel could have the right numbers by chance.
        EXPECT_EQ(control->pos(), p.rect.topLeft());
        EXPECT_EQ(control->size(), p.autoSize ? control->sizeHint() : p.rect.size());
    }
}

TEST_F(WindowTest, WindowOpensAtItsStoredPlaceAndOuterSize)
{
    EXPECT_EQ(Form1->objectName(), "Form1");
    EXPECT_EQ(Form1->windowTitle(), "->Exemplo Pelmora para placas Tamsel FXO");
    // The frame around the window is only known once it is shown, and the stored rectangle is
    // compared with the outer size, frame included.
    Form1->show();
    QApplication::processEvents();
    EXPECT_EQ(Form1->frameGeometry(), QRect(322, 165, 361, 466));
    EXPECT_FALSE(Form1->windowIcon().pixmap(32, 32).isNull());
}

TEST_F(WindowTest, WindowScrollsWhenItsClientAreaIsSmallerThanItsControls)
{
    Form1->show();
    auto* area = Form1->findChild<QScrollArea*>();
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
    // The controls reach 352 pixels to the right and 430 down (Panel2 starts at 247 and is 183
    // high), so a window of 200 by 200 needs both scroll bars.
    Form1->resize(200, 200);
    QApplication::processEvents();
    EXPECT_TRUE(area->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(area->verticalScrollBar()->isVisible());
    EXPECT_EQ(Form1->Panel2->pos(), QPoint(0, 247)); // nothing follows the window's size
}

// The stored form asks for Verdana 8 pt; where Verdana is not installed the
// window gets the family that fontconfig puts in its place (DejaVu Sans on
// Debian today), as every other program asking for Verdana does.
TEST_F(WindowTest, ControlsUseTheWindowFontAndLeiaMeIsBoldItalic)
{
    const QString substitute = FontconfigFamilyFor("Verdana");
    ASSERT_FALSE(substitute.isEmpty()) << "fontconfig has no font for Verdana";
    // The font keeps the family that was asked for, while QFontInfo tells the one really used.
    // Checking both shows that the request stays as stored even where another font takes its
    // place.
    EXPECT_EQ(Form1->font().family(), "Verdana");
    EXPECT_EQ(QFontInfo(Form1->font()).family(), substitute);
    for (const Placement& p : kPlacements) {
        const QWidget* control = Named(p.name);
        const QFontInfo font(control->font());
        // Exactly one control may be bold and italic, so the others are checked for having
        // neither.
        const bool leiaMe = control == Form1->cmdLeiaMe;
        EXPECT_EQ(control->font().family(), "Verdana") << p.name;
        EXPECT_EQ(font.family(), substitute) << p.name;
        EXPECT_EQ(control->font().pointSize(), 8) << p.name;
        EXPECT_EQ(font.bold(), leiaMe) << p.name;
        EXPECT_EQ(font.italic(), leiaMe) << p.name;
    }
}

TEST_F(WindowTest, ControlsShowTheirStoredCaptionsAndDefaults)
{
    const struct {
        QString shown;
        const char* stored;
    } cases[] = {
        {Form1->cmdIniciaNorvak->text(), "Inicia Norvak"},
        {Form1->cmdFinalizaNorvak->text(), "Finaliza Norvak"},
        {Form1->cmdLeiaMe->text(), "Leia Me"},
        {Form1->cmdLimpaLog->text(), "Limpa Log"},
        {Form1->Label1->text(), "Porta:"},
        {Form1->Label2->text(), "Tempo máximo de gravação (s):"},
        {Form1->Label3->text(), "Limiar de Silêncio (dB):"},
        {Form1->Label4->text(), "Tempo máximo de silêncio (ms):"},
        {Form1->txtPorta->text(), "1"},
        {Form1->txtTempoGravacao->text(), "10"},
        {Form1->txtLimiar->text(), "-30"},
        {Form1->txtTempoSilencio->text(), "3000"},
        {Form1->lblStatus->text(), "                        "},
        {Form1->lblStatus1->text(), "                             "},
    };
    // The stored texts are UTF-8 because of their accents. The two status captions consist of
    // blanks, and their number has to match too.
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, QString::fromUtf8(c.stored));
}

TEST_F(WindowTest, EditFieldsTakeFreeTextAndTheLogWrapsWithAVerticalScrollBar)
{
    for (QLineEdit* edit : {Form1->txtPorta, Form1->txtTempoGravacao, Form1->txtLimiar, Form1->txtTempoSilencio}) {
        // A new QLineEdit stops at 32767 characters, so the form has to lift the limit itself.
        EXPECT_EQ(edit->maxLength(), std::numeric_limits<int>::max());
        EXPECT_EQ(edit->validator(), nullptr);
        EXPECT_TRUE(edit->inputMask().isEmpty());
    }
    TLogMemo* memo = Form1->memStatus;
    EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_FALSE(memo->isReadOnly());
    // With this set, Tab leaves the memo instead of writing a tab into it. The test of the tab
    // order depends on that when it passes through the log.
    EXPECT_TRUE(memo->tabChangesFocus());
}

TEST_F(WindowTest, PictureIsDrawnTransparentFromItsLowerLeftPixel)
{
    const QPixmap picture = Form1->Image1->pixmap();
    // The picture is one pixel higher than its control, which is 156 by 79. Since it is neither
    // scaled nor centred, the rows at the top stay in place and the last one is cut off.
    EXPECT_EQ(picture.size(), QSize(156, 80));
    EXPECT_FALSE(Form1->Image1->hasScaledContents());
    EXPECT_EQ(Form1->Image1->alignment() & (Qt::AlignLeft | Qt::AlignTop), Qt::AlignLeft | Qt::AlignTop);
    const QImage mask = picture.mask().toImage();
    // Row 79 is the last of 80, so this is the lower left pixel, whose colour is the transparent
    // one. In the mask 0 is left out and 1 is painted.
    EXPECT_EQ(mask.pixelIndex(0, 79), 0); // not painted
    EXPECT_EQ(mask.pixelIndex(78, 40), 1); // the picture itself
}

TEST_F(WindowTest, FocusStartsAtIniciaNorvakAndTabFollowsTheStoredOrder)
{
    Form1->show();
    // Without an active window the application has no focus widget, and the first comparison would
    // already fail.
    Form1->activateWindow();
    QApplication::processEvents();
    // The first button stands at the end again, to check that Tab goes round from the last field
    // to the start.
    const QWidget* cycle[] = {Form1->cmdIniciaNorvak, Form1->cmdFinalizaNorvak, Form1->cmdLeiaMe, Form1->txtPorta,
                              Form1->txtTempoGravacao, Form1->cmdLimpaLog, Form1->memStatus, Form1->txtLimiar,
                              Form1->txtTempoSilencio, Form1->cmdIniciaNorvak};
    for (const QWidget* expected : cycle) {
        // The Tab key is sent to the widget that has the focus, so the test must not go on once
        // that is the wrong one or none.
        ASSERT_EQ(QApplication::focusWidget(), expected) << expected->objectName().toStdString();
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(QApplication::focusWidget(), &tab);
    }
}

TEST_F(WindowTest, TelephonyComponentLoadsItsStoredStateAtTheVersionReport)
{
    // First the resource in the program is compared with the expected bytes, then what the control
    // was really given. A failure thus shows whether the data or the loading is wrong.
    QFile stored(QStringLiteral(":/uPelmora/norvak1.ControlData"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), StoredControlState());
    const auto& loaded = Control().LoadedBytes();
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(loaded.data()), static_cast<qsizetype>(loaded.size())),
              StoredControlState());
    const auto& lifecycle = Control().Lifecycle();
    // A control gets its state either by loading it or by InitNew, never by both, so the one must
    // be present and the other absent.
    EXPECT_NE(std::find(lifecycle.begin(), lifecycle.end(), "Load(93)"), lifecycle.end());
    EXPECT_EQ(std::find(lifecycle.begin(), lifecycle.end(), "InitNew"), lifecycle.end());
    // These are the only calls the control has seen once the window is built. Each one writes a
    // log line, and here nothing follows the arrow.
    EXPECT_EQ(Calls(), std::vector<std::string>({"GetVersion(buf, 0)", "GetVersion(buf, 1)"}));
    EXPECT_EQ(Log(), QStringList({"Versão DLL ->- ", "Versão OCX -> "}));
}

TEST_F(WindowTest, FormBindsTheSevenCallEventsByName)
{
    QStringList bindings;
    // The handler names are dynamic properties of the control whose names begin with "On"; others
    // are passed over. The list is sorted because their order is not what is tested.
    for (const QByteArray& event : Form1->norvak1->dynamicPropertyNames())
        if (event.startsWith("On"))
            bindings << event + '=' + Form1->norvak1->property(event).toString();
    bindings.sort();
    EXPECT_EQ(bindings, QStringList({"OnAfterPickup=norvak1AfterPickup", "OnBusyDetected=norvak1BusyDetected",
                                     "OnPlayStop=norvak1PlayStop", "OnRecordStop=norvak1RecordStop",
                                     "OnRecording=norvak1Recording", "OnRingDetected=norvak1RingDetected",
                                     "OnSilenceDetected=norvak1SilenceDetected"}));
    // The names alone would not make an event work, so the handlers themselves must be set as
    // well.
    EXPECT_TRUE(Form1->norvak1->OnAfterPickup && Form1->norvak1->OnBusyDetected && Form1->norvak1->OnPlayStop
                && Form1->norvak1->OnRecordStop && Form1->norvak1->OnRecording && Form1->norvak1->OnRingDetected
                && Form1->norvak1->OnSilenceDetected);
    // Events that the form does not name have to stay without a handler.
    EXPECT_FALSE(Form1->norvak1->OnPlayStart || Form1->norvak1->OnRecordStart || Form1->norvak1->OnCallerID);
}

// ---------------------------------------------------------------------------
// The log

TEST(LogLine, PortDecidesTheFormOfTheLine)
{
    // Only a port above 0 is named in the line; 0 and -1 both leave it out. The message is taken
    // as it is, with its blanks at both ends, and an empty one still gets the separator before it.
    const struct {
        int port;
        const char* message;
        const char* line;
    } cases[] = {
        {0, "Silencio", "<09:05:07> - Silencio"},
        {-1, "Silencio", "<09:05:07> - Silencio"},
        {1, "Silencio", "<09:05:07> - (Porta 1) - Silencio"},
        {12, "Silencio", "<09:05:07> - (Porta 12) - Silencio"},
        {0, "", "<09:05:07> - "},
        {2, "", "<09:05:07> - (Porta 2) - "},
        {2, "  não aparado ", "<09:05:07> - (Porta 2) -   não aparado "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogLine("09:05:07", c.port, QString::fromUtf8(c.message)), QString::fromUtf8(c.line));
}

TEST_F(WindowTest, WriteLogStampsEachLineWithTheTimeOfDay)
{
    // Drops what building the window has logged, so that the text below is exactly one line.
    Forget();
    const QTime before = QTime::currentTime();
    WriteLog(3, "agora");
    const QTime after = QTime::currentTime();
    const QString line = Form1->memStatus->toPlainText();
    const QRegularExpressionMatch m =
        QRegularExpression(R"(^<(\d\d):(\d\d):(\d\d)> - \(Porta 3\) - agora\n$)").match(line);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    const QTime stamped(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // The stamp has no milliseconds, so the earlier time is cut to whole seconds first. Otherwise
    // a line written at 10:15:30.700 and stamped 10:15:30 would seem to be older than the call.
    EXPECT_TRUE(stamped >= QTime(before.hour(), before.minute(), before.second()) && stamped <= after);
}

TEST_F(WindowTest, LinesFollowTextTypedIntoTheLogAndTheNewestIsInView)
{
    Form1->show();
    Forget();
    // Puts text on the last line before anything is logged, so the first logged line has to begin
    // a line of its own.
    Form1->memStatus->insertPlainText("digitado");
    for (int i = 1; i <= 300; ++i)
        WriteLog(0, QString::number(i));
    QApplication::processEvents();
    const QStringList lines = Log();
    // One typed line and 300 logged ones. Log() gives them without their time stamps and without
    // the empty line at the end.
    ASSERT_EQ(lines.size(), 301);
    EXPECT_EQ(lines.first(), "digitado");
    EXPECT_EQ(lines[1], "1");
    EXPECT_EQ(lines.last(), "300");
    TLogMemo* memo = Form1->memStatus;
    EXPECT_GT(memo->verticalScrollBar()->value(), 0);
    // The memo's own text still has the stamp, so only its end is compared. This also makes sure
    // that index 300 is the newest line before its place is checked.
    ASSERT_TRUE(memo->lineText(300).endsWith("> - 300"));
    EXPECT_TRUE(memo->viewport()->rect().contains(memo->cursorRectAt({300, 0})));
}

TEST_F(WindowTest, LimpaLogEmptiesTheLogTypedTextIncluded)
{
    Form1->memStatus->insertPlainText("digitado");
    Form1->cmdLimpaLog->click();
    EXPECT_TRUE(Form1->memStatus->toPlainText().isEmpty());
    // The next line has to be the first again, with no empty line left above it.
    WriteLog(1, "primeira");
    EXPECT_EQ(Log(), QStringList({"(Porta 1) - primeira"}));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(WindowTest, LeiaMeOpensTheReadMeBesideTheProgramAndSaysNothing)
{
    OpenedUrls opened;
    // Sends every URL of the "file" scheme to the object instead of the desktop, so no viewer is
    // started.
    QDesktopServices::setUrlHandler("file", &opened, "open");
    Forget();
    Form1->cmdLeiaMe->click();
    // The handler must be removed while the object still exists, because Qt would go on calling
    // it.
    QDesktopServices::unsetUrlHandler("file");
    EXPECT_EQ(opened.urls, QList<QUrl>({QUrl::fromLocalFile(ProgramDirectory() + "Leiame.txt")}));
    EXPECT_TRUE(Log().isEmpty());
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(QFile::exists(ProgramDirectory() + "Leiame.txt"));
}

TEST_F(WindowTest, ClosingTheWindowEndsTheProgramWithoutStoppingTheLibrary)
{
    ScriptDriverEnabled(true); // the library runs
    Forget();
    bool timedOut = false;
    // Run() holds this function up until the program ends, so closing the window has to be queued
    // before it is called.
    QTimer::singleShot(0, Form1, [] { Form1->close(); });
    // If closing the window does not end the loop, this does after five seconds, and the flag
    // turns the hang into a failure.
    QTimer::singleShot(5000, qApp, [&timedOut] {
        timedOut = true;
        QCoreApplication::quit();
    });
    Application->Run();
    EXPECT_FALSE(timedOut);
    // Closing must not call the control at all, even with the library running.
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(Log().isEmpty());
    EXPECT_TRUE(boxes.empty());
}

// ---------------------------------------------------------------------------
// Start without the control

class StartTest : public FormTest {
protected:
    // Starts the application only and does not call the base fixture's SetUp, so each test here
    // can make the creation of the window fail by itself.
    void SetUp() override { StartApplication(); }
};

TEST_F(StartTest, WindowThatCannotCreateItsControlIsNotCreated)
{
    TestControlClass()->FailCreation(REGDB_E_CLASSNOTREG);
    try {
        // The exception must come out of CreateForm; if the call returns, the next line reports
        // it.
        Application->CreateForm(Form1);
        ADD_FAILURE() << "the window was created";
    } catch (const EOleSysError& e) {
        // The global pointer must not be left pointing at a half-built window.
        EXPECT_EQ(Form1, nullptr);
        EXPECT_EQ(e.ErrorCode(), REGDB_E_CLASSNOTREG);
        // Shows the box that is checked below and gives the exit code the program ends with.
        EXPECT_EQ(ShowFatalException(e), 1);
    }
    // Set back before the first ASSERT that follows, since a failed one would leave the test with
    // the class still refusing.
    TestControlClass()->FailCreation(S_OK);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Application Error");
    EXPECT_EQ(boxes[0].flags, MB_OK | MB_ICONERROR | MB_TASKMODAL);
    // Module name and address differ from one build and run to the next, so only their form is
    // checked.
    EXPECT_TRUE(QRegularExpression(R"(^Exception EOleSysError in module \w+ at [0-9A-F]+\.\n)")
                    .match(boxes[0].text)
                    .hasMatch())
        << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.endsWith("\n" + WithFullStop(OleErrorText(REGDB_E_CLASSNOTREG)) + "\n"));
}

TEST_F(StartTest, ProgramWithoutARegisteredControlShowsTheApplicationErrorAndEndsWithOne)
{
    // The open file exists, empty, until the end of the test, so the program finds a registry that
    // can be read but lists no class.
    QTemporaryFile emptyRegistry;
    ASSERT_TRUE(emptyRegistry.open());
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PELCOM_REGISTRY", emptyRegistry.fileName());
    // The boxes are answered without a user and written to standard error, from where the test
    // reads them. The offscreen platform makes it independent of a display.
    env.insert("PELMORA_ANSWER_BOXES", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(ProgramDirectory() + "PrjPelmora", {});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QString report = QString::fromUtf8(program.readAllStandardError());
    // The number 0x2010 is MB_TASKMODAL (0x2000) with MB_ICONERROR (0x10) and MB_OK (0), the same
    // flags the test before this one expects.
    const QRegularExpression box(R"(box 0x2010 Application Error\n)"
                                 R"(Exception EOleSysError in module PrjPelmora at [0-9A-F]+\.\n(.*)\n\n--\n)");
    const QRegularExpressionMatch m = box.match(report);
    ASSERT_TRUE(m.hasMatch()) << report.toStdString();
    EXPECT_EQ(m.captured(1), WithFullStop(OleErrorText(REGDB_E_CLASSNOTREG)));
    EXPECT_EQ(report.count("box "), 1); // no other box: the window never showed
    // Standard error also says which class, and where it was looked for.
    // (A whole line: Qt may have written lines of its own before it.)
    const QString line = QStringLiteral("PrjPelmora: class %1 is not registered: PELCOM_REGISTRY %2: no such class "
                                        "(nothing else is read while it is set)\n")
                             .arg(QString::fromLatin1(GuidToText(norvak::CLSID_norvak).text), emptyRegistry.fileName());
    EXPECT_TRUE(report.startsWith(line) || report.contains("\n" + line)) << report.toStdString();
}

// The program in a folder of its own (with its COM layer, no manifest
// beside it), a user registry that cannot be read (a folder in its place):
// one line on standard error names the class and each place looked at,
// with why it did not give the class; the box says what it always says.
TEST_F(StartTest, ProgramWithoutARegisteredControlNamesEveryPlaceItLookedAt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The program looks for its manifest in its own folder, so a copy in an empty folder has none.
    // The library has to be copied with it for the program to start.
    for (const char* file : {"PrjPelmora", "libpelcom.so"})
        ASSERT_TRUE(QFile::copy(ProgramDirectory() + file, dir.filePath(file))) << file;
    // Makes a folder where the registry file is expected, so opening it finds something but
    // reading it fails with "Is a directory".
    ASSERT_TRUE(QDir(dir.path()).mkpath("data/pelcom/classes"));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // While this variable is set, no other place is read, and a value from the tester's
    // environment would hide both places this test is about.
    env.remove("PELCOM_REGISTRY");
    env.insert("XDG_DATA_HOME", dir.filePath("data"));
    env.insert("PELMORA_ANSWER_BOXES", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(dir.filePath("PrjPelmora"), {});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 1);
    const QString report = QString::fromUtf8(program.readAllStandardError());
    // The places stand in the order they were tried, each with its own reason: the manifest is
    // missing, the user registry is there but unreadable.
    const QString line = QStringLiteral("PrjPelmora: class %1 is not registered: manifest %2: missing; user registry "
                                        "%3: unreadable (Is a directory)\n")
                             .arg(QString::fromLatin1(GuidToText(norvak::CLSID_norvak).text),
                                  dir.filePath("PrjPelmora.manifest"), dir.filePath("data/pelcom/classes"));
    EXPECT_TRUE(report.startsWith(line) || report.contains("\n" + line)) << report.toStdString();
    // The text of the box has to be the same as with an empty registry; the reasons appear only in
    // the line before it.
    EXPECT_TRUE(report.contains(QStringLiteral("\n") + WithFullStop(OleErrorText(REGDB_E_CLASSNOTREG)) + "\n\n--\n"))
        << report.toStdString();
    EXPECT_EQ(report.count("box "), 1);
}

#include "mainwindow_test.moc"
