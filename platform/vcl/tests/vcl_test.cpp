// The application layer: conversions, texts of the error reports, message
// boxes through the test seam, and the apartment's queue on Qt's loop.
#include "platform/vcl/Forms.h"
#include "platform/vcl/SysUtils.h"
#include "platform/vcl/WideString.h"
#include "platform/vcl/tests/TestSupport.h"

#include "platform/com/apartment.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The tests share this one object, so a message box hook set by one test stays in force until it
// is set back to null.
TApplication& App() { return TestApplication("vcl_test"); }

TEST(StrToInt, AcceptsAnOptionalSignThenDecimalDigitsOfInt32)
{
    // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit an int
    // before the minus is applied. The long row of zeros shows that the limit is on the value, not
    // on the number of digits.
    const std::pair<const char*, int> valid[] = {
        {"0", 0},          {"10", 10},          {"-30", -30},         {"+3000", 3000},
        {"007", 7},        {"-0", 0},           {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},       {"00000000000000000001", 1},
    };
    for (const auto& [text, value] : valid)
        EXPECT_EQ(StrToInt(QString::fromUtf8(text)), value) << text;
}

TEST(StrToInt, RaisesTheConversionErrorForAnythingElse)
{
    // Blanks are not trimmed and a sign needs a digit after it. 2147483648 and -2147483649 lie
    // just one step outside the range.
    const char* invalid[] = {"", " ", " 1", "1 ", "1 0", "+", "-", "+-1", "--1", "1.5", "1,5", "1e3", "abc",
                             "12a", "0x10", "$10", "2147483648", "-2147483649", "99999999999", "\xd9\xa3"};
    for (const char* text : invalid) {
        try {
            StrToInt(QString::fromUtf8(text));
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining texts are still
            // tried.
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.ClassName(), "EConvertError");
            EXPECT_EQ(e.Message(), QStringLiteral("'%1' is not a valid integer value").arg(QString::fromUtf8(text)));
        }
    }
}

TEST(Reports, FullStopRuleOfTheStandardReport)
{
    // The last character is compared by its code with "." (0x2E). "/" is 0x2F and gets a stop; ")"
    // (0x29), "!" (0x21), "," (0x2C), a space (0x20) and the apostrophe (0x27) are below it and do
    // not.
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},           {"Erro", "Erro."},   {"Erro.", "Erro."}, {"Erro)", "Erro)"},
        {"Erro!", "Erro!"}, {"Erro,", "Erro,"},  {"Erro ", "Erro "}, {"Erro/", "Erro/."},
        {"Erro9", "Erro9."}, {"''", "''"},       {"Ação", "Ação."},
    };
    for (const auto& [message, shown] : rows)
        EXPECT_EQ(WithFullStop(QString::fromUtf8(message)), QString::fromUtf8(shown)) << message;
}

TEST(Reports, FullStopRuleOfTheLastResortReport)
{
    // Here only a final "." counts as an ending: "Erro)" gets a stop, which the standard report
    // would not add, and an empty message becomes ".".
    const std::pair<const char*, const char*> rows[] = {
        {"", "."}, {"Erro", "Erro."}, {"Erro.", "Erro."}, {"Erro)", "Erro)."}, {"Erro!", "Erro!."},
    };
    for (const auto& [message, shown] : rows)
        EXPECT_EQ(EndedWithFullStop(QString::fromUtf8(message)), QString::fromUtf8(shown)) << message;
}

TEST(Reports, ApplicationTitleRule)
{
    // The title is the last path component up to its first dot, with its first character kept and
    // the rest in lower case: "PRJ.PELMORA.exe" gives "Prj", and "ábC" gives "ábc" with its small
    // first letter unchanged. A name that starts with a dot leaves nothing.
    const std::pair<const char*, const char*> rows[] = {
        {"/opt/pelmora/bin/PrjPelmora", "Prjpelmora"},
        {"C:/Program Files/PrjPelmora.exe", "Prjpelmora"},
        {"/x/PRJ.PELMORA.exe", "Prj"},
        {"/x/a", "a"},
        {"/x/ábC", "ábc"},
        {"/x/.hidden", ""},
    };
    for (const auto& [path, title] : rows)
        EXPECT_EQ(ApplicationTitle(QString::fromUtf8(path)), QString::fromUtf8(title)) << path;
    EXPECT_EQ(App().Title(), QStringLiteral("vcl_test"));
}

TEST(Reports, LastResortText)
{
    try {
        OleError(REGDB_E_CLASSNOTREG);
    } catch (const EOleSysError& e) {
        const QString text = FatalExceptionText(e, QStringLiteral("PrjPelmora"));
        // The address is sixteen upper-case hexadecimal digits, padded with zeros; the message
        // stands on its own line and the text ends with a line break.
        const QRegularExpression shape(
            QStringLiteral("^Exception EOleSysError in module PrjPelmora at ([0-9A-F]{16})\\.\\n(.*)\\n$"));
        const QRegularExpressionMatch m = shape.match(text);
        ASSERT_TRUE(m.hasMatch()) << text.toStdString();
        EXPECT_EQ(m.captured(1).toULongLong(nullptr, 16), reinterpret_cast<quintptr>(e.ExceptAddr()));
        EXPECT_NE(e.ExceptAddr(), nullptr);
        EXPECT_EQ(m.captured(2), EndedWithFullStop(OleErrorText(REGDB_E_CLASSNOTREG)));
    }
    // A code without a system text falls back to the "OLE error" form, whose digits are in lower
    // case, unlike those of the address.
    const EOleSysError unknown(OleErrorText(HR(0x8004ABCD)), HR(0x8004ABCD));
    EXPECT_TRUE(FatalExceptionText(unknown, QStringLiteral("m")).endsWith(QStringLiteral("\nOLE error 8004abcd.\n")));
}

TEST(Reports, LastResortBoxGoesThroughTheSeamAndGivesExitCode1)
{
    std::optional<MessageBoxRequest> shown;
    App().SetMessageBoxHook([&](const MessageBoxRequest& r) {
        shown = r;
        return IDOK;
    });
    EXPECT_EQ(ShowFatalException(EOleSysError(QStringLiteral("Classe não registrada"), REGDB_E_CLASSNOTREG)), 1);
    // The hook refers to locals of this test, so it is removed before an ASSERT can return from
    // the test.
    App().SetMessageBoxHook(nullptr);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->caption, QStringLiteral("Application Error"));
    EXPECT_EQ(shown->flags, MB_OK | MB_ICONERROR | MB_TASKMODAL);
    EXPECT_TRUE(shown->text.startsWith(QStringLiteral("Exception EOleSysError in module vcl_test at ")));
    EXPECT_TRUE(shown->text.endsWith(QStringLiteral(".\nClasse não registrada.\n")));
}

TEST(Reports, OleErrorText)
{
    EXPECT_EQ(OleErrorText(HR(0x80049999)), QStringLiteral("OLE error 80049999"));
    EXPECT_FALSE(SysErrorMessage(E_FAIL).isEmpty());
    // Compared with the system's own text rather than a literal, since the wording belongs to the
    // system.
    EXPECT_EQ(OleErrorText(E_FAIL), SysErrorMessage(E_FAIL));
    try {
        OleCheck(HR(0x80049999));
        FAIL();
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode(), HR(0x80049999));
    }
    // S_FALSE is not zero but is still a success code; only failure codes raise.
    EXPECT_NO_THROW(OleCheck(S_FALSE));
}

TEST(StandardReport, GuardShowsTheMessageAndGoesOn)
{
    std::vector<MessageBoxRequest> boxes;
    App().SetMessageBoxHook([&](const MessageBoxRequest& r) {
        boxes.push_back(r);
        return IDOK;
    });
    bool after = false;
    // A null QString appears as '' in the message, and the report adds the full stop because "e"
    // has a code above ".".
    App().Guard([] { StrToInt(QString()); });
    App().Guard([] { throw std::runtime_error("plain"); });
    // Runs only if both earlier Guard calls returned normally instead of letting their exceptions
    // through.
    App().Guard([&] { after = true; });
    App().SetMessageBoxHook(nullptr);

    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("'' is not a valid integer value."));
    EXPECT_EQ(boxes[0].caption, App().Title());
    EXPECT_EQ(boxes[0].flags, MB_OK | MB_ICONERROR);
    EXPECT_EQ(boxes[1].text, QStringLiteral("plain."));
    EXPECT_TRUE(after);
}

// Reports raised while a report box is open (its loop still runs handlers)
// wait for it to close instead of opening boxes inside it; a text that is
// open or waiting is not queued again; each distinct text is shown once, in
// the order raised.
TEST(StandardReport, ReportsRaisedWhileABoxIsOpenWaitAndAreNotRepeated)
{
    const struct {
        const char* name;
        std::vector<const char*> raisedWhileOpen; // by handlers run in the first box's loop
        std::vector<const char*> shown;           // every box, in order
    } cases[] = {
        {"nothing raised meanwhile", {}, {"a."}},
        {"the open text again", {"a", "a", "a"}, {"a."}},
        {"distinct texts, each once, in order", {"b", "a", "c", "b", "c", "b"}, {"a.", "b.", "c."}},
        {"a text ending in a full stop", {"b.", "b"}, {"a.", "b."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QString> shown;
        int open = 0, mostOpen = 0;
        App().SetMessageBoxHook([&](const MessageBoxRequest& r) {
            // Counts the boxes open at once; a box opened inside another would raise the maximum
            // to 2.
            mostOpen = std::max(mostOpen, ++open);
            shown.push_back(r.text);
            EXPECT_EQ(r.caption, App().Title());
            EXPECT_EQ(r.flags, MB_OK | MB_ICONERROR);
            // Limited to the first box, since raising the texts again from the later boxes would
            // queue them anew once they had closed.
            if (shown.size() == 1) // the first box's loop runs failing handlers
                for (const char* text : c.raisedWhileOpen)
                    App().Guard([text] { throw Exception(QString::fromUtf8(text)); });
            --open;
            return IDOK;
        });
        // The waiting reports are shown before this call returns, which is why the hook can be
        // removed right after it.
        App().Guard([] { throw Exception(QStringLiteral("a")); });
        App().SetMessageBoxHook(nullptr);
        std::vector<QString> expected;
        for (const char* text : c.shown)
            expected.push_back(QString::fromUtf8(text));
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(mostOpen, 1);
    }
}

// Once every box has closed, the same text opens a box again.
TEST(StandardReport, ATextIsShownAgainOnceItsBoxHasClosed)
{
    int boxes = 0;
    App().SetMessageBoxHook([&](const MessageBoxRequest&) {
        ++boxes;
        if (boxes == 1) // a report waiting behind the open one
            App().Guard([] { throw Exception(QStringLiteral("b")); });
        return IDOK;
    });
    for (int i = 0; i < 3; ++i)
        App().Guard([] { throw Exception(QStringLiteral("a")); });
    // The text "b" was already shown behind the first "a", but nothing is open or waiting now, so
    // it opens a box of its own.
    App().Guard([] { throw Exception(QStringLiteral("b")); });
    App().SetMessageBoxHook(nullptr);
    EXPECT_EQ(boxes, 5); // a, b (waiting), a, a, b
}

// A hook that fails leaves the report ready for the next one.
TEST(StandardReport, AFailingBoxLeavesNoReportOpen)
{
    bool fail = true;
    std::vector<QString> shown;
    App().SetMessageBoxHook([&](const MessageBoxRequest& r) -> int {
        shown.push_back(r.text);
        // exchange returns true once and then false, so only the first box fails, with "b" already
        // waiting behind it.
        if (std::exchange(fail, false)) {
            App().Guard([] { throw Exception(QStringLiteral("b")); });
            throw std::runtime_error("no display");
        }
        return IDOK;
    });
    EXPECT_THROW(App().Guard([] { throw Exception(QStringLiteral("a")); }), std::runtime_error);
    App().Guard([] { throw Exception(QStringLiteral("a")); });
    App().SetMessageBoxHook(nullptr);
    // The waiting "b" was discarded with the failed box, and the second "a" was not taken for a
    // repeat of a text still open.
    EXPECT_EQ(shown, (std::vector<QString>{"a.", "a."}));
}

TEST(Apartment, PostedCallsRunOnTheUiThreadInOrderAlsoInANestedLoop)
{
    // Called for its effect: the application must exist before the event loop below is used, even
    // when this test runs alone.
    App();
    const DWORD apartment = CoGetCurrentApartmentId();
    ASSERT_NE(apartment, 0u);
    const auto uiThread = std::this_thread::get_id();
    std::vector<int> ran;
    // Neither this flag nor the vector needs a lock: the calls run on the UI thread, and the
    // worker has been joined before they are read.
    bool allOnUiThread = true;

    // A nested loop, as a modal box runs one; the last call closes it.
    QEventLoop modal;
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i)
            CoPostToApartment(apartment, [&, i] {
                allOnUiThread = allOnUiThread && std::this_thread::get_id() == uiThread;
                ran.push_back(i);
            });
        CoPostToApartment(apartment, [&] { modal.quit(); });
    });
    worker.join();
    EXPECT_TRUE(ran.empty()) << "nothing runs inside Post";
    // If a posted call got lost, this ends the loop after five seconds with code 1 instead of
    // letting the test hang; the posted quit gives 0.
    QTimer::singleShot(5000, &modal, [&] { modal.exit(1); });
    EXPECT_EQ(modal.exec(), 0) << "the posted calls ran in the nested loop";
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(allOnUiThread);
}

// A main window laid out as the program's (a layout with a scroll area, no
// margins), shown by Run() on the offscreen platform, which has no size
// hints: Qt says nothing, and the window still gets the layout's minimum
// size (what the window manager is told on X11).
class LaidOutForm : public QWidget {
public:
    LaidOutForm()
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new QScrollArea(this));
        setGeometry(40, 30, 361, 466);
    }
};
LaidOutForm* laidOutForm = nullptr;

QStringList* heardMessages = nullptr;
void HearMessage(QtMsgType, const QMessageLogContext&, const QString& text) { heardMessages->append(text); }

TEST(Run, ShowsTheMainWindowWithoutAWarningAndWithItsLayoutsMinimumSize)
{
    App().CreateForm(laidOutForm);
    ASSERT_EQ(App().MainForm(), laidOutForm) << "another test made the main window first";
    QStringList heard;
    heardMessages = &heard;
    const QtMessageHandler previous = qInstallMessageHandler(HearMessage);
    bool shown = false;
    QTimer::singleShot(0, qApp, [&] {
        shown = laidOutForm->isVisible();
        QCoreApplication::exit(0);
    });
    App().Run();
    qInstallMessageHandler(previous);
    heardMessages = nullptr;
    EXPECT_TRUE(shown);
    EXPECT_EQ(heard, QStringList()) << "Qt's messages while the window was shown";
    EXPECT_EQ(laidOutForm->minimumSize(), laidOutForm->layout()->totalMinimumSize());
    EXPECT_EQ(laidOutForm->size(), QSize(361, 466));
}

TEST(WideString, RoundTripsThroughBstr)
{
    const QString text = QStringLiteral("gravação.wav");
    WideString w(text);
    // Both lengths count UTF-16 units, so the accented letters do not make them differ.
    EXPECT_EQ(w.Length(), static_cast<UINT>(text.size()));
    EXPECT_EQ(w.ToQString(), text);
    WideString copy = w;
    // A copy has its own BSTR; sharing one would free it twice.
    EXPECT_NE(copy.Get(), w.Get());
    EXPECT_EQ(copy.ToQString(), text);
    EXPECT_EQ(WideString().Get(), nullptr);
    EXPECT_EQ(WideString::ToQString(nullptr), QString());
}

} // namespace
