// The log's memo: its store keeps every line as written, the memo edits as a
// memo does (typing, line breaks, deleting, selecting, copying), the
// memo's append puts each line behind the last with the caret behind it and
// the newest line in view once the event loop has run, and a message box
// opened after lines were written finds them in view.
#include "mainwindow/LogMemo.h"
#include "platform/vcl/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <functional>
#include <random>

namespace {

// The fixture's SetUp calls this before it creates the memo, because Qt needs an application
// object before the first widget. The tests of the bare store do without it.
TApplication& App() { return TestApplication("logmemo_test"); }

// Puts a line break between lines but none behind the last, so the lines "a" and "" give "a\n" and
// a store with one empty line gives the empty string.
QString StoreText(const LogLineStore& store)
{
    QStringList lines;
    for (std::size_t i = 0; i < store.Count(); ++i)
        lines << store.Text(i);
    return lines.join(QLatin1Char('\n'));
}

TEST(LogLineStore, KeepsEveryLineThroughAppendsInsertsReplacementsAndErasures)
{
    // Every random step is done both to the store and to a plain list of strings, which serves as
    // the model. The count is compared after each step, the text once at the end.
    LogLineStore store;
    // The model starts with one empty line because a new store already counts one. The store never
    // goes down to zero lines, which also keeps the modulo by Count() below from dividing by zero.
    QStringList model{QString()};
    // A fixed seed gives the same sequence on every run, so a step number in a failure message can
    // be reached again.
    std::mt19937 random(5);
    // The texts differ in what they ask of the storage: nothing at all, plain ASCII, accents with
    // a euro sign (outside Latin-1), 307200 characters in one line, a very short accented one and
    // one of 70 characters.
    const QStringList texts{QString(), QStringLiteral("<09:05:07> - (Porta 2) - Silencio"),
                            QStringLiteral("gravação em São Paulo €"), QString(300 * 1024, QLatin1Char('x')),
                            QStringLiteral("\u00e7\u00e3o"), QString(70, QLatin1Char('y'))};
    for (int step = 0; step < 3000; ++step) {
        const QString& text = texts[static_cast<qsizetype>(random() % texts.size())];
        // The index runs from 0 to Count() - 1, so an insertion lands before an existing line.
        // Adding behind the last line is left to Append.
        const std::size_t at = random() % store.Count();
        // Two cases of five append, one inserts, one replaces and one erases two lines on average,
        // so the store tends to grow over the 3000 steps while still losing lines all along.
        switch (random() % 5) {
        case 0:
        case 1:
            store.Append(text);
            model.append(text);
            break;
        case 2:
            store.Insert(at, text);
            model.insert(static_cast<qsizetype>(at), text);
            break;
        case 3:
            store.Replace(at, text);
            model[static_cast<qsizetype>(at)] = text;
            break;
        default: {
            const std::size_t end = std::min(store.Count(), at + 1 + random() % 3);
            store.Erase(at, end);
            model.remove(static_cast<qsizetype>(at), static_cast<qsizetype>(end - at));
            if (model.isEmpty())
                model.append(QString());
        }
        }
        // This is an ASSERT because the next index is drawn from the store's count. Once the two
        // counts differ, that index could lie outside the model.
        ASSERT_EQ(store.Count(), static_cast<std::size_t>(model.size())) << "step " << step;
    }
    EXPECT_EQ(StoreText(store), model.join(QLatin1Char('\n')));
    // Length counts UTF-16 units as QString::size does, not stored bytes: the euro sign counts as
    // one here, though it takes three bytes in UTF-8.
    for (std::size_t i = 0; i < store.Count(); ++i)
        EXPECT_EQ(store.Length(i), model[static_cast<qsizetype>(i)].size());
    // An emptied store is back in its starting state, with one empty line rather than none.
    store.Clear();
    EXPECT_EQ(store.Count(), 1u);
    EXPECT_TRUE(store.Text(0).isEmpty());
}

TEST(LogLineStore, ALineCostsItsBytesAndAFewMore)
{
    LogLineStore store;
    const QString line = QStringLiteral("<18:22:04> - (Porta 123) - OnRecordStop -> InputBuffer desabilitado com sucesso");
    // Taken before the first append, so that what an empty store occupies is not charged to the
    // lines.
    const std::size_t empty = store.BytesInUse();
    for (int i = 0; i < 100000; ++i)
        store.Append(line);
    // The line has 79 ASCII characters, so the limit is 119 bytes a line. Keeping it as UTF-16
    // would take 158 bytes for the text alone and fail.
    const double perLine = static_cast<double>(store.BytesInUse() - empty) / 100000;
    EXPECT_LT(perLine, static_cast<double>(line.size()) + 40);
}

// Gives each test a shown memo of its own and a way to send it keys. The members are public
// because the case tables reach them through a LogMemoTest reference, and a derived test class may
// not use protected members of its base that way.
class LogMemoTest : public ::testing::Test {
public:
    void SetUp() override
    {
        App();
        memo = std::make_unique<TLogMemo>();
        memo->resize(347, 150);
        memo->show();
        // Lets the pending show and resize events through, so the memo has its real size before a
        // test measures or scrolls it.
        QApplication::processEvents();
        memo->setFocus();
    }
    // Sends a key press without a release. The event is delivered directly and not queued, so the
    // memo has handled the key when this returns.
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = QString())
    {
        QKeyEvent press(QEvent::KeyPress, key, mods, text);
        QApplication::sendEvent(memo.get(), &press);
    }
    void Type(const QString& text)
    {
        // The key code is the character's own code, so "a" goes out as 97 and not as Qt::Key_A,
        // which is 65. The memo has to take the character from the event's text. Line breaks are
        // sent with Key(Qt::Key_Return) instead.
        for (QChar c : text)
            Key(c.unicode(), Qt::NoModifier, QString(c));
    }
    std::unique_ptr<TLogMemo> memo;
};

TEST_F(LogMemoTest, EditsAsAMemo)
{
    // Each case gives keys and the text they must leave. In "typing replaces the selection", two
    // Shift+Left select "lo" of "hello", "p" takes their place and "!" follows, giving "help!". In
    // "delete in the middle", two steps left put the caret behind "a", so Delete removes "b".
    const struct {
        const char* name;
        std::function<void(LogMemoTest&)> keys;
        const char* text;
    } cases[] = {
        {"typing", [](LogMemoTest& t) { t.Type("abc"); }, "abc"},
        {"line break", [](LogMemoTest& t) { t.Type("ab"); t.Key(Qt::Key_Return); t.Type("cd"); }, "ab\ncd"},
        {"backspace joins lines",
         [](LogMemoTest& t) { t.Type("ab"); t.Key(Qt::Key_Return); t.Key(Qt::Key_Backspace); t.Type("c"); }, "abc"},
        {"delete in the middle",
         [](LogMemoTest& t) { t.Type("abc"); t.Key(Qt::Key_Left); t.Key(Qt::Key_Left); t.Key(Qt::Key_Delete); }, "ac"},
        {"typing replaces the selection",
         [](LogMemoTest& t) { t.Type("hello"); t.Key(Qt::Key_Left, Qt::ShiftModifier); t.Key(Qt::Key_Left, Qt::ShiftModifier); t.Type("p!"); },
         "help!"},
        {"select all and delete", [](LogMemoTest& t) { t.Type("ab"); t.Key(Qt::Key_Return); t.Type("cd"); t.Key(Qt::Key_A, Qt::ControlModifier); t.Key(Qt::Key_Delete); }, ""},
        {"typing between lines",
         [](LogMemoTest& t) { t.Type("ab"); t.Key(Qt::Key_Return); t.Type("cd"); t.Key(Qt::Key_Up); t.Key(Qt::Key_End); t.Type("X"); },
         "abX\ncd"},
    };
    for (const auto& c : cases) {
        // All cases share the memo from SetUp, so the text of the case before has to go first.
        memo->clear();
        c.keys(*this);
        EXPECT_EQ(memo->toPlainText(), QString::fromUtf8(c.text)) << c.name;
    }
}

TEST_F(LogMemoTest, SelectAllAndCopyGiveTheWholeText)
{
    // Leaves a last line that is not empty. The first appended line must then start a line of its
    // own instead of continuing "digitado".
    memo->insertPlainText(QStringLiteral("digitado"));
    for (int i = 1; i <= 50; ++i)
        memo->AppendLine(QStringLiteral("linha %1 ção").arg(i));
    Key(Qt::Key_A, Qt::ControlModifier);
    Key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), memo->toPlainText());
    EXPECT_TRUE(memo->toPlainText().startsWith(QStringLiteral("digitado\nlinha 1 ção\n")));
    // The text ends with a line break because each append leaves an empty line behind its own, and
    // the caret stands there.
    EXPECT_TRUE(memo->toPlainText().endsWith(QStringLiteral("linha 50 ção\n")));
    // A part of one line, with the keyboard.
    memo->setCaret({2, 0});
    for (int i = 0; i < 5; ++i)
        Key(Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(memo->selectedText(), QStringLiteral("linha"));
}

TEST_F(LogMemoTest, AppendPutsTheLineBehindTheLastWithTheCaretAndTheNewestLineInViewOncePerPass)
{
    memo->insertPlainText(QStringLiteral("digitado"));
    memo->setCaret({0, 3});
    for (int i = 1; i <= 500; ++i)
        memo->AppendLine(QString::number(i));
    // Stored at once; laid out and scrolled only when the loop runs.
    EXPECT_EQ(memo->lineCount(), 502u);
    EXPECT_EQ(memo->lineText(1), QStringLiteral("1"));
    // The view has not moved yet, although 500 lines are stored. Scrolling waits for the event
    // loop, so a burst of lines costs one pass.
    EXPECT_EQ(memo->verticalScrollBar()->value(), 0);
    QApplication::processEvents();
    EXPECT_EQ(memo->caret(), (TLogMemo::Position{501, 0}));
    // Each line here fits in one row, so with 502 rows and a memo only 150 pixels high, the end
    // lies well beyond row 400.
    EXPECT_GT(memo->verticalScrollBar()->value(), 400);
    EXPECT_TRUE(memo->viewport()->rect().contains(memo->cursorRectAt({500, 0})));
    // A position outside the view gives an empty rectangle. InView in the fixture below relies on
    // the same answer.
    EXPECT_TRUE(memo->cursorRectAt({0, 0}).isEmpty());
    // Scrolled away by the user, a new line brings the end back into view.
    memo->verticalScrollBar()->setValue(0);
    memo->AppendLine(QStringLiteral("nova"));
    QApplication::processEvents();
    EXPECT_TRUE(memo->viewport()->rect().contains(memo->cursorRectAt({501, 0})));
    // Clear: the next line is the first.
    memo->clear();
    memo->AppendLine(QStringLiteral("primeira"));
    EXPECT_EQ(memo->toPlainText(), QStringLiteral("primeira\n"));
}

TEST_F(LogMemoTest, MessageBoxFindsTheLinesWrittenBeforeItInView)
{
    // Starts as false, so the test also fails if the message box hook is never called.
    bool inView = false;
    // Flush does at once what otherwise waits for the event loop. Without it the scroll bar would
    // still stand at 0 when the box opens, as the test before this one shows for lines just
    // appended.
    App().SetBeforeModalHook([&] { memo->Flush(); });
    App().SetMessageBoxHook([&](const MessageBoxRequest&) {
        // Read without bringing the view up to date: the box's own hook did.
        inView = memo->verticalScrollBar()->value() > 250;
        return IDOK;
    });
    for (int i = 1; i <= 300; ++i)
        memo->AppendLine(QString::number(i));
    App().MessageBox(QStringLiteral("texto"), QStringLiteral("Except"), MB_OK);
    EXPECT_TRUE(inView);
    // Both hooks are lambdas that refer to this test's locals or its memo, so they must be gone
    // before the test returns.
    App().SetMessageBoxHook(nullptr);
    App().SetBeforeModalHook(nullptr);
}

// A line as long as a program folder in "Gravando Mensagem em ...": many
// rows at the memo's width (about 50 characters a row).
QString LongLine(int folders)
{
    // The start has 48 characters, each folder adds 22 (its number is padded to three digits) and
    // the end adds 13. LongLine(30) thus has 721 characters, about 14 rows, and LongLine(60) has
    // 1381, about 28 rows, more than the memo can show at once.
    QString line = QStringLiteral("OnPlayStop -> Gravando Mensagem em /home/usuario");
    for (int i = 0; i < folders; ++i)
        line += QStringLiteral("/pasta %1 do programa").arg(i, 3, 10, QLatin1Char('0'));
    return line + QStringLiteral("/gravacao.wav");
}

// Waits (pumping the loop) until the condition holds or a generous limit
// passes; the caller asserts the condition itself.
bool PumpUntil(const std::function<bool()>& condition)
{
    // Events are handled in slices of at most 20 ms, so the condition and the 5 second limit are
    // looked at between them. The condition is called many times and must bear that.
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// The memo's own menu as it opens (its items without accelerators, and its
// place on the screen), closed again at once.
struct OpenedMenu {
    QStringList items;
    // The texts from items whose actions can be chosen, in the same order.
    QStringList enabled;
    QPoint place;
};

OpenedMenu OpenMenu(const std::function<void()>& open)
{
    OpenedMenu seen;
    // The timer is set before open() is called, since the menu runs its own event loop and holds
    // open() up until it closes. The lambda writes into a local of this function, so it has to run
    // before OpenMenu returns.
    QTimer::singleShot(0, [&seen] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // With no menu open, the result stays empty, which the callers notice from the missing
        // items.
        if (!menu)
            return;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator())
                continue;
            // Cuts the shortcut behind the tab and the accelerator mark, so "&Undo\tCtrl+Z"
            // becomes "Undo".
            const QString item = a->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
            seen.items << item;
            if (a->isEnabled())
                seen.enabled << item;
        }
        seen.place = menu->pos();
        // Closing the menu ends its loop and lets open() return. The place is read before that,
        // while the menu is still on screen.
        menu->close();
    });
    open();
    return seen;
}

// Adds to the memo fixture what the checks of view, mouse and painting need: positions turned into
// rectangles, rows into columns, and pixels read back from the painted viewport.
class StandardEditTest : public LogMemoTest {
public:
    // A new memo, as the window has it: shown, active, with the focus.
    void Fresh()
    {
        memo = std::make_unique<TLogMemo>();
        memo->resize(347, 150);
        memo->show();
        // A widget only has the focus while its window is active, so activation comes first and
        // its events are handled before setFocus.
        memo->activateWindow();
        QApplication::processEvents();
        memo->setFocus();
        QApplication::processEvents();
    }
    TLogMemo::Position Caret() const { return memo->caret(); }
    QRect Rect(TLogMemo::Position p) const { return memo->cursorRectAt(p); }
    bool InView(TLogMemo::Position p) const
    {
        // The whole caret rectangle has to lie inside the viewport; a row cut off by the edge does
        // not count as in view.
        const QRect r = memo->cursorRectAt(p);
        return !r.isEmpty() && memo->viewport()->rect().contains(r);
    }
    int RowHeight() const { return memo->cursorRectAt({0, 0}).height(); }
    // The first column of a line that stands on the given row (counted from
    // the line's first row, which must be the top one in view).
    int ColumnOnRow(std::size_t line, int row) const
    {
        // Tries the columns from the left until the caret's top reaches the wanted row. With the
        // line's top at 0 and rows 14 pixels high, row 2 starts at the first column whose top is
        // 28 or more. The wanted row must be in view too.
        const int top = memo->cursorRectAt({line, 0}).top();
        const int n = static_cast<int>(memo->lineText(line).size());
        // Column n, behind the last character, is tried as well. A line with too few rows gives
        // -1.
        for (int c = 0; c <= n; ++c)
            if (memo->cursorRectAt({line, c}).top() >= top + row * RowHeight())
                return c;
        return -1;
    }
    void Mouse(QEvent::Type type, QPoint at, Qt::MouseButtons buttons)
    {
        // Goes to the viewport, where a scroll area receives its mouse events. The buttons
        // argument is the state after the event, so a release passes NoButton.
        QMouseEvent e(type, at, memo->viewport()->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(memo->viewport(), &e);
    }
    // A long line first, some short ones after it, the view at the top.
    void LongFirstLine()
    {
        memo->setPlainText(LongLine(60) + QStringLiteral("\ncurta\nlinha\nfim"));
        // The text has to be laid out before the scroll bar and the caret are set, and the second
        // pass settles the view, so that ColumnOnRow measures from the top row.
        QApplication::processEvents();
        memo->verticalScrollBar()->setValue(0);
        memo->setCaret({0, 0});
        QApplication::processEvents();
    }
    int CountPixels(const QColor& color) const
    {
        // Grabbing paints the viewport at once, without waiting for a paint event. Only exact
        // matches count, so the blended edges of letters are left out.
        const QImage image = memo->viewport()->grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += image.pixelColor(x, y).rgb() == color.rgb();
        return n;
    }
    // Whether the caret, on a line of its own, is painted now.
    bool CaretPainted() const
    {
        // The rectangle is widened by a pixel on each side, and any pixel in it unlike the
        // background counts as the caret. A letter beside the caret would count too, which is why
        // the caret needs a line of its own.
        const QRect r = memo->cursorRectAt(memo->caret()).adjusted(-1, 0, 1, 0);
        const QImage image = memo->viewport()->grab().toImage();
        const QColor base = memo->palette().color(QPalette::Base);
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (image.pixelColor(x, y).rgb() != base.rgb())
                    return true;
        return false;
    }
};

// What a standard multi-line edit does and the memo does alike: the view
// and the keys go by the rows on screen, the user's typing can be undone,
// and the mouse, the focus, the caret and the menu behave as in any edit.
TEST_F(StandardEditTest, BehavesAsAStandardMultiLineEdit)
{
    using P = TLogMemo::Position;
    // Each case has its own memo and checks one habit of an edit. The checks take the fixture as a
    // parameter, so the table can be built before any case runs.
    const struct {
        const char* name;
        std::function<void(StandardEditTest&)> check;
    } cases[] = {
        {"a long newest line has its end in view, the caret below it",
         [](StandardEditTest& t) {
             for (int i = 1; i <= 4; ++i)
                 t.memo->AppendLine(QStringLiteral("linha %1").arg(i));
             const QString line = LongLine(30);
             t.memo->AppendLine(line);
             QApplication::processEvents();
             EXPECT_TRUE(t.InView(P{4, static_cast<int>(line.size())}));
             EXPECT_TRUE(t.InView(P{5, 0}));
         }},
        {"every row of a long line comes into view with the caret",
         [](StandardEditTest& t) {
             t.LongFirstLine();
             const int n = static_cast<int>(t.memo->lineText(0).size());
             // Steps of 37 columns are shorter than a row of about 50, so the caret does not jump
             // over a full row.
             for (int c = 0; c <= n; c += 37) {
                 t.memo->setCaret({0, c});
                 QApplication::processEvents();
                 EXPECT_TRUE(t.InView(P{0, c})) << "column " << c;
             }
         }},
        {"the scroll bar's step scrolls one row",
         [](StandardEditTest& t) {
             t.LongFirstLine();
             // A position four rows down stays in view after a scroll by one row, so its rectangle
             // can be compared before and after.
             const P p{0, t.ColumnOnRow(0, 4)};
             const int before = t.Rect(p).top(), row = t.RowHeight();
             t.memo->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
             QApplication::processEvents();
             EXPECT_EQ(t.Rect(p).top(), before - row);
         }},
        {"the wheel scrolls three rows",
         [](StandardEditTest& t) {
             t.LongFirstLine();
             const P p{0, t.ColumnOnRow(0, 5)};
             const int before = t.Rect(p).top(), row = t.RowHeight();
             const QPointF at(50, 50);
             // A turn of -120 is one notch towards the user. The pixel delta is left empty, so the
             // memo has to work from the angle.
             QWheelEvent wheel(at, t.memo->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                               Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(t.memo->viewport(), &wheel);
             QApplication::processEvents();
             // Qt's default is three lines a notch. The expected distance follows the setting, and
             // row 5 is still in view, as row 2, after it.
             EXPECT_EQ(t.Rect(p).top(), before - QApplication::wheelScrollLines() * row);
         }},
        {"Down and Up move by rows of a wrapped line",
         [](StandardEditTest& t) {
             t.LongFirstLine();
             const int row1 = t.Rect({0, t.ColumnOnRow(0, 1)}).top();
             t.Key(Qt::Key_Down);
             EXPECT_EQ(t.Caret().line, 0u);
             EXPECT_EQ(t.Rect(t.Caret()).top(), row1);
             t.Key(Qt::Key_Down);
             t.Key(Qt::Key_Up);
             EXPECT_EQ(t.Caret().line, 0u);
             EXPECT_EQ(t.Rect(t.Caret()).top(), row1);
             t.Key(Qt::Key_Up);
             EXPECT_EQ(t.Caret(), (P{0, 0}));
         }},
        {"Home and End go to the ends of the row",
         [](StandardEditTest& t) {
             t.LongFirstLine();
             const int row1 = t.ColumnOnRow(0, 1), row2 = t.ColumnOnRow(0, 2);
             t.memo->setCaret({0, row1 + 3});
             t.Key(Qt::Key_Home);
             EXPECT_EQ(t.Caret(), (P{0, row1}));
             t.Key(Qt::Key_End);
             EXPECT_EQ(t.Caret().line, 0u);
             EXPECT_GT(t.Caret().column, row1);
             // The column where the third row begins already belongs to that row, so End has to
             // stop before it.
             EXPECT_LT(t.Caret().column, row2);
         }},
        {"Shift+Home on the second row selects from the row's start",
         [](StandardEditTest& t) {
             t.LongFirstLine();
             const int row1 = t.ColumnOnRow(0, 1);
             t.memo->setCaret({0, row1 + 3});
             t.Key(Qt::Key_Home, Qt::ShiftModifier);
             EXPECT_EQ(t.memo->selectedText(), t.memo->lineText(0).mid(row1, 3));
         }},
        {"Page Down after Ctrl+Home moves a page of rows, Page Up comes back",
         [](StandardEditTest& t) {
             t.LongFirstLine();
             const int row5 = t.ColumnOnRow(0, 5), row1 = t.ColumnOnRow(0, 1);
             // Moves the caret off column 0 first, so that Ctrl+Home has something to undo: Page
             // Down must start from the line's first column, not from the one End had reached.
             t.Key(Qt::Key_End);
             t.Key(Qt::Key_Home, Qt::ControlModifier);
             t.Key(Qt::Key_PageDown);
             EXPECT_EQ(t.Caret().line, 0u);
             EXPECT_GE(t.Caret().column, row5);
             EXPECT_TRUE(t.InView(t.Caret()));
             t.Key(Qt::Key_PageUp);
             EXPECT_EQ(t.Caret().line, 0u);
             EXPECT_LT(t.Caret().column, row1);
             EXPECT_TRUE(t.InView(P{0, 0}));
         }},
        {"Ctrl+Z undoes the typing a step at a time, Ctrl+Shift+Z and Ctrl+Y redo",
         [](StandardEditTest& t) {
             // Makes three steps: the word typing, the line break and the typing after it. Each
             // Ctrl+Z below takes back one of them, and both redo shortcuts walk the same steps
             // forward.
             t.Type("abc def");
             t.Key(Qt::Key_Return);
             t.Type("gh");
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             EXPECT_EQ(t.memo->toPlainText(), QStringLiteral("abc def\n"));
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             EXPECT_EQ(t.memo->toPlainText(), QStringLiteral("abc def"));
             t.Key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
             EXPECT_EQ(t.memo->toPlainText(), QStringLiteral("abc def\n"));
             t.Key(Qt::Key_Y, Qt::ControlModifier);
             EXPECT_EQ(t.memo->toPlainText(), QStringLiteral("abc def\ngh"));
         }},
        {"Ctrl+Z undoes erasing and typing over a selection",
         [](StandardEditTest& t) {
             // Two Backspaces leave "one t" and count as one step, the "x" as another. The first
             // undo removes the "x", the second brings back both erased letters.
             t.Type("one two");
             t.Key(Qt::Key_Backspace);
             t.Key(Qt::Key_Backspace);
             t.Type("x");
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             EXPECT_EQ(t.memo->toPlainText(), QStringLiteral("one t"));
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             EXPECT_EQ(t.memo->toPlainText(), QStringLiteral("one two"));
             t.Key(Qt::Key_A, Qt::ControlModifier);
             // Removing the selection and inserting "Z" are one step, so a single undo restores
             // the whole text. The next one takes back the first typing.
             t.Type("Z");
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             EXPECT_EQ(t.memo->toPlainText(), QStringLiteral("one two"));
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             EXPECT_EQ(t.memo->toPlainText(), QString());
         }},
        {"appended lines are steps of their own, clearing forgets every step",
         [](StandardEditTest& t) {
             t.Type("abc");
             t.memo->AppendLine(QStringLiteral("log1"));
             t.memo->AppendLine(QStringLiteral("log2"));
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             EXPECT_EQ(t.memo->toPlainText(), QStringLiteral("abc\nlog1\n"));
             // The first undo removed only "log2". These two take back "log1" and then the typed
             // "abc".
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             EXPECT_EQ(t.memo->toPlainText(), QString());
             t.Type("abc");
             t.memo->clear();
             t.Type("x");
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             // The first undo removes "x" and this one must find nothing. Had clear() kept older
             // steps, the earlier text would come back here.
             t.Key(Qt::Key_Z, Qt::ControlModifier);
             EXPECT_EQ(t.memo->toPlainText(), QString());
         }},
        {"the menu has Undo and Redo",
         [](StandardEditTest& t) {
             t.Type("abc");
             const OpenedMenu menu = OpenMenu([&t] {
                 QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(20, 20),
                                     t.memo->viewport()->mapToGlobal(QPoint(20, 20)));
                 QApplication::sendEvent(t.memo->viewport(), &e);
             });
             EXPECT_EQ(menu.items, QStringList({"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"}));
             EXPECT_TRUE(menu.enabled.contains(QStringLiteral("Undo")));
             EXPECT_FALSE(menu.enabled.contains(QStringLiteral("Redo")));
         }},
        {"the Menu key opens the menu at the caret",
         [](StandardEditTest& t) {
             t.memo->setPlainText(QStringLiteral("primeira\nsegunda linha\nterceira linha do log"));
             t.memo->setCaret({2, 12});
             QApplication::processEvents();
             // Taken before the menu opens, in screen coordinates like the menu's own place.
             const QPoint caret = t.memo->viewport()->mapToGlobal(t.Rect({2, 12}).center());
             const OpenedMenu menu = OpenMenu([&t] {
                 // As the platform sends it for the Menu key: to the window,
                 // which asks the focused widget where its caret is.
                 QContextMenuEvent e(QContextMenuEvent::Keyboard, QPoint(), QCursor::pos());
                 QApplication::sendEvent(t.memo->windowHandle(), &e);
             });
             // Without a menu, its place would be the default point and the distance below would
             // mean nothing, so the case stops here.
             ASSERT_FALSE(menu.items.isEmpty());
             EXPECT_LE((menu.place - caret).manhattanLength(), 4)
                 << menu.place.x() << "," << menu.place.y() << " against " << caret.x() << "," << caret.y();
         }},
        {"dragging past the bottom edge scrolls on while the button is held",
         [](StandardEditTest& t) {
             for (int i = 1; i <= 200; ++i)
                 t.memo->AppendLine(QStringLiteral("linha %1").arg(i));
             QApplication::processEvents();
             t.memo->verticalScrollBar()->setValue(0);
             QApplication::processEvents();
             QScrollBar* bar = t.memo->verticalScrollBar();
             t.Mouse(QEvent::MouseButtonPress, QPoint(1, 10), Qt::LeftButton);
             t.Mouse(QEvent::MouseMove, QPoint(20, t.memo->viewport()->height() + 20), Qt::LeftButton);
             // No mouse event is sent after this, so any further scrolling has to come from the
             // memo itself while the button is held.
             const int afterMove = bar->value();
             EXPECT_TRUE(PumpUntil([&] { return bar->value() >= afterMove + 5; })) << bar->value();
             t.Mouse(QEvent::MouseButtonRelease, QPoint(20, t.memo->viewport()->height() + 20), Qt::NoButton);
             EXPECT_GT(t.Caret().line, 5u);
             // The selection still starts where the button went down, at the first line, although
             // that line has been scrolled out of view.
             EXPECT_TRUE(t.memo->selectedText().startsWith(QStringLiteral("linha 1\nlinha 2\n")));
             const int released = bar->value();
             QApplication::processEvents();
             EXPECT_EQ(bar->value(), released);
         }},
        {"the selection takes the inactive colours when the memo loses the focus",
         [](StandardEditTest& t) {
             QPalette palette = t.memo->palette();
             const QColor active(0, 0, 200), inactive(0, 200, 0);
             palette.setColor(QPalette::Active, QPalette::Highlight, active);
             palette.setColor(QPalette::Inactive, QPalette::Highlight, inactive);
             t.memo->setPalette(palette);
             t.memo->setPlainText(QStringLiteral("texto selecionado"));
             t.memo->selectAll();
             ASSERT_TRUE(t.memo->hasFocus());
             EXPECT_GT(t.CountPixels(active), 0);
             // The window stays active and only the memo loses the focus, so the choice of colour
             // has to follow the focus and not the window.
             t.memo->clearFocus();
             QApplication::processEvents();
             EXPECT_EQ(t.CountPixels(active), 0);
             EXPECT_GT(t.CountPixels(inactive), 0);
         }},
        {"the caret blinks",
         [](StandardEditTest& t) {
             t.Type("abc");
             // Moves the caret to an empty line, where CaretPainted sees no letters.
             t.Key(Qt::Key_Return);
             ASSERT_TRUE(t.memo->hasFocus());
             EXPECT_TRUE(t.CaretPainted());
             // Waits for the caret to vanish and then to return, so one that is merely switched
             // off does not pass.
             EXPECT_TRUE(PumpUntil([&t] { return !t.CaretPainted(); }));
             EXPECT_TRUE(PumpUntil([&t] { return t.CaretPainted(); }));
         }},
        {"a double-click past a line's end selects its last word",
         [](StandardEditTest& t) {
             t.memo->setPlainText(QStringLiteral("hello world\nnext"));
             QApplication::processEvents();
             // At 300 pixels the point is right of "hello world" but still inside the memo, at the
             // height of the first row.
             const QPoint past(300, t.Rect({0, 0}).center().y());
             t.Mouse(QEvent::MouseButtonPress, past, Qt::LeftButton);
             t.Mouse(QEvent::MouseButtonRelease, past, Qt::NoButton);
             t.Mouse(QEvent::MouseButtonDblClick, past, Qt::LeftButton);
             t.Mouse(QEvent::MouseButtonRelease, past, Qt::NoButton);
             EXPECT_EQ(t.memo->selectedText(), QStringLiteral("world"));
         }},
    };
    for (const auto& c : cases) {
        // Names the case in each failure. A failed ASSERT in a check leaves only that check, and
        // the cases after it still run.
        SCOPED_TRACE(c.name);
        Fresh();
        c.check(*this);
    }
}

} // namespace
