// LogMemo: the activity log's memo, a plain-text editor over a compact store
// of lines.
//
// What it does:
//   Shows and edits plain text as a memo does: lines wrapped at the widget's
//   width, a vertical scroll bar, a caret, selection with the mouse and the
//   keyboard, select all, copy, cut, paste, typing, Backspace, Delete and
//   Enter, Tab moving the focus on.  AppendLine() is the memo's own
//   append-a-line operation: the text goes behind the last line, followed by
//   a line break, and the caret is left behind it, so that the newest line
//   comes into view.  It costs no layout at all: the text is stored at once
//   (toPlainText() has it), and the scrolling into view, the scroll bar and
//   the painting are done once per pass of the event loop for every line
//   appended in it (Flush(), also called before the memo handles any input
//   of its own and before a modal box opens).
//
// How it works:
//   The text is kept as UTF-8 in chunks (4 kB growing to 256 kB), one entry of 12 bytes per
//   line in an index (chunk, offset, length), so a line of the log costs its
//   characters plus a few bytes, however many lines there are.  An edited
//   line is written anew at the end of the last chunk (typing is rare, the
//   log only appends).  Nothing is laid out but the lines in view: the
//   scroll bar counts lines (its value is the first line shown), and the
//   lines in view are laid out with QTextLayout when painted or hit.
//   "The newest line in view" puts the last lines at the bottom of the
//   viewport.
#pragma once

#include <QAbstractScrollArea>
#include <QPlainTextEdit> // LineWrapMode, the memo's wrap setting

#include <cstdint>
#include <memory>
#include <string>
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
    // Heap that the text takes (for the benchmarks).
    std::size_t StoreBytes() const { return store_.BytesInUse(); }

    // Brings the view up to date now: the newest line into view when the
    // caret follows the end, the scroll bar's range.  Runs on its own once
    // per pass of the event loop after a change.
    void Flush();

signals:
    void textChanged();

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void scrollContentsBy(int dx, int dy) override;

private:
    std::unique_ptr<QTextLayout> layoutLine(std::size_t line) const;
    qreal lineHeight(std::size_t line) const;
    int firstLineForEnd() const;
    void scheduleFlush();
    void changed(bool followEnd);
    void removeSelection();
    void ensureCaretVisible();
    Position positionAt(const QPoint& point);
    Position clamp(Position p) const;
    Position moved(Position p, int key, bool word) const;

    LogLineStore store_;
    Position caret_, anchor_;
    bool readOnly_ = false;
    bool followEnd_ = false;     // bring the newest line into view at the flush
    bool caretToView_ = false;   // bring the caret into view at the flush
    bool flushPosted_ = false;
    int wrapWidth_ = 0;
    static constexpr int kMargin = 4; // as a text document's margin
};
