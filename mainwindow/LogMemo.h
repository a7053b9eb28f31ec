// LogMemo: the activity log's memo, a plain-text editor over a compact store
// of lines.
//
// What it does:
//   Shows and edits plain text as a standard multi-line edit does: lines
//   wrapped at the widget's width, a vertical scroll bar, a blinking caret,
//   selection with the mouse (scrolling on while a drag is held past an
//   edge; a double-click selects the word, past a line's end its last word)
//   and the keyboard, select all, copy, cut, paste, typing, Backspace,
//   Delete and Enter, undo and redo, Tab moving the focus on.  The view,
//   the scroll bar, the wheel and the keys Up, Down, Home, End, Page Up and
//   Page Down go by the rows on screen (a wrapped line has several); Ctrl+Home
//   and Ctrl+End go to the ends of the text.  The selection takes the
//   palette's inactive colours without the focus; the menu (Undo, Redo, Cut,
//   Copy, Paste, Delete, Select All) opens at the pointer, or at the caret
//   from the Menu key.  AppendLine() is the memo's own
//   append-a-line operation: the text goes behind the last line, followed by
//   a line break, and the caret is left behind it, so that the newest line
//   comes into view.  It costs no layout at all: the text is stored at once
//   (toPlainText() has it), and the scrolling into view, the scroll bar and
//   the painting are done once per pass of the event loop for every line
//   appended in it (Flush(), also called before the memo handles any input
//   of its own and before a modal box opens).
//
//   Undo and redo go by steps as a standard edit's: a run of typed
//   characters is one step, a run of Backspaces or Deletes another, a line
//   break, a paste, a cut and every appended line one each; moving the caret
//   ends a run.  clear() and setPlainText() empty the history, as a standard
//   edit's do.  The history is bounded: its last kUndoSteps steps, and at
//   most kUndoBytes of removed text (UTF-8); a step over that bound cannot
//   be undone.
//
// How it works:
//   The text is kept as UTF-8 in chunks (4 kB growing to 256 kB), one entry of 12 bytes per
//   line in an index (chunk, offset, length), so a line of the log costs its
//   characters plus a few bytes, however many lines there are.  An edited
//   line is written anew at the end of the last chunk (typing is rare, the
//   log only appends).  Nothing is laid out but the lines near the view
//   (QTextLayout, a few dozen kept): a row index (LogRowIndex, 4 bytes a
//   line) holds each line's rows, counted as one until the line is laid out
//   at the current width, as a standard edit counts them.  The view's top
//   is a row (a line and a row in it); the scroll bar counts rows (its value
//   is the rows above the top, its page the rows in view).  "The newest
//   line in view" puts the last row at the bottom of the viewport, laying
//   out only the lines that fill it.
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QPlainTextEdit> // LineWrapMode, the memo's wrap setting

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class QTextLayout;

// Lines of text stored compactly (UTF-8, chunks, 12 bytes of index a line).
class LogLineStore {
public:
    LogLineStore();
    std::size_t Count() const { return lines_.size(); }
    QString Text(std::size_t line) const;
    int Length(std::size_t line) const; // in UTF-16 units, as QString counts
    void Append(const QString& text);
    void Insert(std::size_t before, const QString& text);
    void Replace(std::size_t line, const QString& text);
    void Erase(std::size_t first, std::size_t last); // [first, last)
    void Clear();                                    // one empty line
    std::size_t BytesInUse() const;

private:
    struct Line {
        std::uint32_t chunk;
        std::uint32_t offset;
        std::uint32_t bytes;
    };
    Line Store(const QString& text);
    static constexpr std::size_t kFirstChunkBytes = 4 * 1024;
    static constexpr std::size_t kChunkBytes = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::vector<std::size_t> chunkSizes_;
    static constexpr std::uint32_t kNoChunk = 0xffffffffu;
    std::uint32_t fill_ = kNoChunk; // the chunk being filled
    std::size_t lastUsed_ = 0;      // bytes used in it
    std::vector<Line> lines_;
};

// The rows of every line at the wrap width: a line not laid out since the
// width or its text changed counts as the rows it had (one when new), and
// is counted anew when laid out.  Sums per block of lines find the rows
// above a line and the line at a row without walking every line.
class LogRowIndex {
public:
    LogRowIndex() { Reset(1); }
    void Reset(std::size_t lines); // every line one row, none laid out
    std::size_t Count() const { return rows_.size(); }
    int Rows(std::size_t line) const { return static_cast<int>(rows_[line] & ~kLaidOut); }
    bool LaidOut(std::size_t line) const { return rows_[line] & kLaidOut; }
    // The line laid out with these rows; whether its count changed.
    bool Set(std::size_t line, int rows);
    void Forget(std::size_t line) { rows_[line] &= ~kLaidOut; }
    void ForgetAll();
    void Append();                                  // a new line of one row
    void Insert(std::size_t before, std::size_t n); // n new lines of one row
    void Erase(std::size_t first, std::size_t last); // [first, last)
    std::int64_t Total() const { return total_; }
    std::int64_t RowsBefore(std::size_t line) const;
    // The line that holds the row (counted from the first), and the row's
    // place in it; past the end, the last row.
    std::pair<std::size_t, int> LineOfRow(std::int64_t row) const;
    std::size_t BytesInUse() const;

private:
    void Resum(std::size_t fromLine);
    static constexpr std::uint32_t kLaidOut = 0x80000000u;
    static constexpr std::size_t kBlock = 1024;
    std::vector<std::uint32_t> rows_;
    std::vector<std::int64_t> blockRows_; // rows in each block of kBlock lines
    std::int64_t total_ = 0;
};

class TLogMemo : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TLogMemo(QWidget* parent = nullptr);
    ~TLogMemo() override;

    // A place in the text: line and position in the line (UTF-16 units).
    struct Position {
        std::size_t line = 0;
        int column = 0;
        auto operator<=>(const Position&) const = default;
    };

    // The memo's operations.
    QString toPlainText() const;
    void setPlainText(const QString& text);
    void clear();
    void insertPlainText(const QString& text); // at the caret, replacing the selection
    void AppendLine(const QString& line);      // the memo's append-a-line
    void selectAll();
    void copy() const;
    void cut();
    void paste();
    void undo();
    void redo();
    bool isUndoAvailable() const { return !undo_.empty(); }
    bool isRedoAvailable() const { return !redo_.empty(); }
    QString selectedText() const;

    bool isReadOnly() const { return readOnly_; }
    void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
    bool tabChangesFocus() const { return true; }
    void setTabChangesFocus(bool) {}
    QPlainTextEdit::LineWrapMode lineWrapMode() const { return QPlainTextEdit::WidgetWidth; }
    void setLineWrapMode(QPlainTextEdit::LineWrapMode) {}

    // The text as lines (the last line after a final line break is empty).
    std::size_t lineCount() const { return store_.Count(); }
    QString lineText(std::size_t line) const { return store_.Text(line); }
    Position caret() const { return caret_; }
    void setCaret(Position caret, bool keepAnchor = false);
    // Where the caret would stand at this place, in viewport coordinates;
    // an empty rectangle when the place is not in view.
    QRect cursorRectAt(Position place);
    // Heap that the text, its row index and the undo history take (for the
    // benchmarks).
    std::size_t StoreBytes() const;

    // Brings the view up to date now: the newest line into view when the
    // caret follows the end, the scroll bar's range.  Runs on its own once
    // per pass of the event loop after a change.
    void Flush();

    static constexpr std::size_t kUndoSteps = 10000;
    static constexpr std::size_t kUndoBytes = 4 * 1024 * 1024;

signals:
    void textChanged();

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // A row on screen: a line and the row's place in it.
    struct Row {
        std::size_t line = 0;
        int row = 0;
        auto operator<=>(const Row&) const = default;
    };
    // How an edit joins the step before it in the undo history.
    enum class Run { None, Typing, Backspace, Delete };
    // A step of the history: [from, to) holds the text that replaced
    // `removed`.
    struct Step {
        Position from, to;
        QByteArray removed; // UTF-8
    };

    const QTextLayout& layoutOf(std::size_t line) const;
    void forgetLayouts() const { layouts_.clear(); }
    qreal topRowY() const;
    qreal rowHeight(Row r) const;
    bool nextRow(Row& r) const;
    bool previousRow(Row& r) const;
    Row rowOf(Position p) const;
    Row lastRow() const;
    Row topForBottom(Row bottom, int* rowsInView = nullptr) const;
    int rowsFromTop() const;
    void checkWidth();
    void syncScrollBar();
    QRect caretRect(Position place) const;
    void scheduleFlush();
    void changed(bool followEnd);
    void ensureCaretVisible();
    void restartBlink();
    Position positionAt(const QPoint& point) const;
    Position clamp(Position p) const;
    Position moved(Position p, int key, bool word) const;
    Position rowMoved(Position p, int rows, qreal x) const;

    // Editing: every change of the text goes through edit() (recorded for
    // undo) or, for the history's own steps, replace().
    QString textBetween(Position a, Position b) const;
    Position replace(Position a, Position b, const QString& text);
    void edit(Position a, Position b, const QString& text, Run run = Run::None);
    void record(std::deque<Step>& steps, std::size_t& bytes, Step step);
    void clearHistory();
    void removeSelection(Run run = Run::None);

    LogLineStore store_;
    mutable LogRowIndex rows_;
    mutable std::unordered_map<std::size_t, std::unique_ptr<QTextLayout>> layouts_;
    mutable bool rowsChanged_ = false; // a layout found new row counts
    static constexpr std::size_t kLayoutsKept = 32;
    Position caret_, anchor_;
    Row top_;                    // the first row in view
    qreal caretX_ = -1;          // the x kept by Up, Down, Page Up and Page Down
    bool readOnly_ = false;
    bool followEnd_ = false;     // bring the newest line into view at the flush
    bool caretToView_ = false;   // bring the caret into view at the flush
    bool flushPosted_ = false;
    bool syncing_ = false;       // the scroll bar set from the view, not the user
    int wrapWidth_ = -1;
    bool caretOn_ = false;       // the blinking caret's phase
    QBasicTimer blinkTimer_, dragTimer_;
    QPoint dragPoint_;           // where the held drag is, in the viewport
    std::deque<Step> undo_, redo_;
    std::size_t undoBytes_ = 0, redoBytes_ = 0;
    Run run_ = Run::None;
    static constexpr int kMargin = 4; // as a text document's margin
    static constexpr int kDragScrollMs = 50;
};
