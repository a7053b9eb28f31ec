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
#include <QKeyEvent>
#include <QScrollBar>

#include <random>

namespace {

// SetUp calls this before it builds the memo, because a Qt widget can't be constructed until the
// application object exists.
TApplication& App() { return TestApplication("logmemo_test"); }

QString StoreText(const LogLineStore& store)
{
    QStringList lines;
    for (std::size_t i = 0; i < store.Count(); ++i)
        lines << store.Text(i);
    return lines.join(QLatin1Char('\n'));
}

TEST(LogLineStore, KeepsEveryLineThroughAppendsInsertsReplacementsAndErasures)
{
    LogLineStore store;
    // The model starts with one empty line because a fresh store counts as one empty line. The
    // loop relies on that: random() % store.Count() needs a count above zero from the first step.
    QStringList model{QString()};
    // The fixed seed gives the same sequence on each run, so a failing step number can be reached
    // again.
    std::mt19937 random(5);
    // The mix covers an empty line, plain ASCII, a line with € (outside Latin-1), a line of 307200
    // characters, accented letters that fit Latin-1, and a middling length.
    const QStringList texts{QString(), QStringLiteral("<09:05:07> - (Porta 2) - Silencio"),
                            QStringLiteral("gravação em São Paulo €"), QString(300 * 1024, QLatin1Char('x')),
                            QStringLiteral("\u00e7\u00e3o"), QString(70, QLatin1Char('y'))};
    for (int step = 0; step < 3000; ++step) {
        const QString& text = texts[static_cast<qsizetype>(random() % texts.size())];
        const std::size_t at = random() % store.Count();
        // Appending takes two of the five outcomes, so three in five steps add or insert a line
        // while one in five removes at most three. The text therefore tends to grow over the run
        // instead of hovering near empty.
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
            // Erasing every line leaves the store with one empty line, and the model has to
            // follow.
            if (model.isEmpty())
                model.append(QString());
        }
        }
        // This has to stop the test at the first mismatch: later positions are drawn from the
        // store's count and would index the model wrongly.
        ASSERT_EQ(store.Count(), static_cast<std::size_t>(model.size())) << "step " << step;
    }
    EXPECT_EQ(StoreText(store), model.join(QLatin1Char('\n')));
    // Length counts UTF-16 units as QString::size does, not stored bytes: "ção" is 3.
    for (std::size_t i = 0; i < store.Count(); ++i)
        EXPECT_EQ(store.Length(i), model[static_cast<qsizetype>(i)].size());
    store.Clear();
    EXPECT_EQ(store.Count(), 1u);
    EXPECT_TRUE(store.Text(0).isEmpty());
}

TEST(LogLineStore, ALineCostsItsBytesAndAFewMore)
{
    LogLineStore store;
    const QString line = QStringLiteral("<18:22:04> - (Porta 123) - OnRecordStop -> InputBuffer desabilitado com sucesso");
    // Taken before the first append, so the store's fixed cost stays out of the per-line figure.
    const std::size_t empty = store.BytesInUse();
    for (int i = 0; i < 100000; ++i)
        store.Append(line);
    const double perLine = static_cast<double>(store.BytesInUse() - empty) / 100000;
    // The line has 79 characters, so the limit is 119 bytes. Two bytes per character would already
    // need 158 and fail.
    EXPECT_LT(perLine, static_cast<double>(line.size()) + 40);
}

class LogMemoTest : public ::testing::Test {
public:
    void SetUp() override
    {
        App();
        memo = std::make_unique<TLogMemo>();
        // Kept low so that a few hundred lines can't fit and the scroll bar has somewhere to go.
        memo->resize(347, 150);
        memo->show();
        QApplication::processEvents();
        memo->setFocus();
    }
    // Sends the press straight to the memo and returns once it has been handled, so a test can
    // check the result at once without running the event loop. No release follows.
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = QString())
    {
        QKeyEvent press(QEvent::KeyPress, key, mods, text);
        QApplication::sendEvent(memo.get(), &press);
    }
    void Type(const QString& text)
    {
        for (QChar c : text)
            Key(c.unicode(), Qt::NoModifier, QString(c));
    }
    std::unique_ptr<TLogMemo> memo;
};

TEST_F(LogMemoTest, EditsAsAMemo)
{
    // Each row runs from an empty memo. In the selection row, two Shift+Left presses after "hello"
    // select "lo", "p" replaces it and "!" follows, giving "help!".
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
        memo->clear();
        c.keys(*this);
        EXPECT_EQ(memo->toPlainText(), QString::fromUtf8(c.text)) << c.name;
    }
}

TEST_F(LogMemoTest, SelectAllAndCopyGiveTheWholeText)
{
    memo->insertPlainText(QStringLiteral("digitado"));
    for (int i = 1; i <= 50; ++i)
        memo->AppendLine(QStringLiteral("linha %1 ção").arg(i));
    Key(Qt::Key_A, Qt::ControlModifier);
    Key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), memo->toPlainText());
    EXPECT_TRUE(memo->toPlainText().startsWith(QStringLiteral("digitado\nlinha 1 ção\n")));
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
    // Puts the caret inside the first line, to show that appending ignores it and goes to the end
    // of the text.
    memo->setCaret({0, 3});
    for (int i = 1; i <= 500; ++i)
        memo->AppendLine(QString::number(i));
    // Stored at once; laid out and scrolled only when the loop runs.
    EXPECT_EQ(memo->lineCount(), 502u);
    EXPECT_EQ(memo->lineText(1), QStringLiteral("1"));
    // No events have run since the appends, so the view is still at the top.
    EXPECT_EQ(memo->verticalScrollBar()->value(), 0);
    QApplication::processEvents();
    EXPECT_EQ(memo->caret(), (TLogMemo::Position{501, 0}));
    EXPECT_GT(memo->verticalScrollBar()->value(), 400);
    EXPECT_TRUE(memo->viewport()->rect().contains(memo->cursorRectAt({500, 0})));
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
    bool inView = false;
    // Flush does the pending view update without the event loop, which hasn't run since the lines
    // were appended.
    App().SetBeforeModalHook([&] { memo->Flush(); });
    App().SetMessageBoxHook([&](const MessageBoxRequest&) {
        // Read without bringing the view up to date: the box's own hook did.
        inView = memo->verticalScrollBar()->value() > 250;
        return IDOK;
    });
    for (int i = 1; i <= 300; ++i)
        memo->AppendLine(QString::number(i));
    App().MessageBox(QStringLiteral("texto"), QStringLiteral("Except"), MB_OK);
    // A non-fatal check, so the hooks below are still removed on failure. They capture this test's
    // locals and memo by reference and must not outlive it.
    EXPECT_TRUE(inView);
    App().SetMessageBoxHook(nullptr);
    App().SetBeforeModalHook(nullptr);
}

} // namespace
