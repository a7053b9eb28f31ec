// LogMemo: see LogMemo.h.
#include "LogMemo.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cstring>

// ---------------------------------------------------------------------------
// The store


LogLineStore::LogLineStore()
{
    // Gives the new store its one empty line. The memo computes Count() - 1 in many places, so a
    // store with no lines at all would wrap that unsigned subtraction.
    Clear();
}

// Copies the text as UTF-8 behind the bytes already in the current chunk and returns where it
// lies. Bytes are never moved or reused: a line that is replaced or erased leaves its old bytes in
// the chunk until Clear. Empty text takes no room and is marked by kNoChunk, which must not be
// used as an index into chunks_.
LogLineStore::Line LogLineStore::Store(const QString& text)
{
    if (text.isEmpty())
        return {kNoChunk, 0, 0};
    const QByteArray utf8 = text.toUtf8();
    const std::size_t n = static_cast<std::size_t>(utf8.size());
    const bool own = n > kChunkBytes; // a line longer than a chunk has one of its own
    // A text that fits exactly still goes into the current chunk. When it does not fit, the rest
    // of that chunk stays unused, since a line's bytes must lie in one piece.
    if (own || fill_ == kNoChunk || lastUsed_ + n > chunkSizes_[fill_]) {
        // Chunks grow from 4 kB to kChunkBytes, so a short log is small too.
        const std::size_t size =
            own ? n : std::max(n, fill_ == kNoChunk ? kFirstChunkBytes : std::min(kChunkBytes, 2 * chunkSizes_[fill_]));
        // The buffer starts uninitialised, which is enough because a Line refers just to bytes
        // that the memcpy below has written.
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        chunkSizes_.push_back(size);
        // A chunk made for one overlong line does not become the fill chunk, so the lines after it
        // go on filling the earlier chunk where it left off.
        if (!own) {
            fill_ = static_cast<std::uint32_t>(chunks_.size() - 1);
            lastUsed_ = 0;
        }
    }
    const std::uint32_t chunk = own ? static_cast<std::uint32_t>(chunks_.size() - 1) : fill_;
    const std::size_t offset = own ? 0 : lastUsed_;
    std::memcpy(chunks_[chunk].get() + offset, utf8.constData(), n);
    // lastUsed_ belongs to the fill chunk, so a line in its own chunk must leave it alone.
    if (!own)
        lastUsed_ += n;
    return {chunk, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(n)};
}

// Decodes the line anew on each call, so a loop over characters should hold the result. The index
// is not checked and must be below the line count.
QString LogLineStore::Text(std::size_t line) const
{
    const Line& l = lines_[line];
    if (l.bytes == 0)
        return QString();
    return QString::fromUtf8(chunks_[l.chunk].get() + l.offset, static_cast<qsizetype>(l.bytes));
}

// Columns count UTF-16 units, not stored bytes, so the line has to be decoded to be measured: "é"
// takes 2 bytes but is 1 column. The cost grows with the length of the line.
int LogLineStore::Length(std::size_t line) const
{
    return lines_[line].bytes == 0 ? 0 : static_cast<int>(Text(line).size());
}

void LogLineStore::Append(const QString& text)
{
    lines_.push_back(Store(text));
}

// Moves the Line entries behind the place, not the text itself. A place equal to the line count
// appends.
void LogLineStore::Insert(std::size_t before, const QString& text)
{
    const Line l = Store(text);
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(before), l);
}

void LogLineStore::Replace(std::size_t line, const QString& text)
{
    lines_[line] = Store(text);
}

// Erases the lines in [first, last). Erasing them all leaves one empty line, so the store keeps at
// least one.
void LogLineStore::Erase(std::size_t first, std::size_t last)
{
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.begin() + static_cast<std::ptrdiff_t>(last));
    if (lines_.empty())
        lines_.push_back({kNoChunk, 0, 0});
}

void LogLineStore::Clear()
{
    chunks_.clear();
    // clear() alone keeps a vector's capacity, so a memo emptied after a long log would go on
    // holding its tables.
    chunks_.shrink_to_fit();
    chunkSizes_.clear();
    chunkSizes_.shrink_to_fit();
    fill_ = kNoChunk;
    lastUsed_ = 0;
    lines_.clear();
    lines_.shrink_to_fit();
    lines_.push_back({kNoChunk, 0, 0});
}

// Counts what is allocated rather than what is filled: vector capacities and whole chunks, with
// their unused ends and the bytes of replaced lines.
std::size_t LogLineStore::BytesInUse() const
{
    std::size_t bytes = lines_.capacity() * sizeof(Line) + chunks_.capacity() * sizeof(chunks_[0])
                        + chunkSizes_.capacity() * sizeof(std::size_t);
    for (std::size_t s : chunkSizes_)
        bytes += s;
    return bytes;
}

// ---------------------------------------------------------------------------
// The row index

void LogRowIndex::Reset(std::size_t lines)
{
    // A line not laid out yet counts as one row. The kLaidOut bit shares the number with the row
    // count, so every sum has to mask it off.
    rows_.assign(lines, 1u);
    rows_.shrink_to_fit();
    blockRows_.clear();
    blockRows_.shrink_to_fit();
    Resum(0);
}

// Rebuilds the block sums from the block holding fromLine to the end. Inserting or erasing shifts
// all later lines across block borders, while the blocks before it keep their sums. The number of
// blocks is rounded up: if kBlock were 4, 9 lines would need (9 + 3) / 4 = 3 blocks.
void LogRowIndex::Resum(std::size_t fromLine)
{
    const std::size_t first = fromLine / kBlock;
    blockRows_.resize((rows_.size() + kBlock - 1) / kBlock);
    for (std::size_t b = first; b < blockRows_.size(); ++b) {
        std::int64_t sum = 0;
        const std::size_t end = std::min(rows_.size(), (b + 1) * kBlock);
        for (std::size_t i = b * kBlock; i < end; ++i)
            sum += rows_[i] & ~kLaidOut;
        blockRows_[b] = sum;
    }
    total_ = 0;
    for (std::int64_t sum : blockRows_)
        total_ += sum;
}

// Records the measured row count and passes just the difference on to the block and the total, so
// no resum is needed. A line guessed at 1 row that turns out to have 3 adds 2 to both. Returns
// whether the count changed, which tells the memo that its scroll bar is out of date.
bool LogRowIndex::Set(std::size_t line, int rows)
{
    const int before = Rows(line);
    rows_[line] = static_cast<std::uint32_t>(std::max(1, rows)) | kLaidOut;
    const int delta = Rows(line) - before;
    blockRows_[line / kBlock] += delta;
    total_ += delta;
    return delta != 0;
}

// Drops the mark but keeps the old counts as estimates until the lines are laid out again. The
// block sums and the total hold no mark, so they remain right as they are.
void LogRowIndex::ForgetAll()
{
    for (std::uint32_t& r : rows_)
        r &= ~kLaidOut;
}

void LogRowIndex::Append()
{
    // All blocks are full when the line count is a multiple of kBlock, so the new line opens
    // another. Appending touches just the last block, which keeps a growing log cheap compared
    // with Insert and its Resum.
    if (rows_.size() % kBlock == 0)
        blockRows_.push_back(0);
    rows_.push_back(1u);
    ++blockRows_.back();
    ++total_;
}

void LogRowIndex::Insert(std::size_t before, std::size_t n)
{
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(before), n, 1u);
    Resum(before);
}

void LogRowIndex::Erase(std::size_t first, std::size_t last)
{
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(first), rows_.begin() + static_cast<std::ptrdiff_t>(last));
    // Keeps one line here just as LogLineStore::Erase does; the two must agree on the number of
    // lines.
    if (rows_.empty())
        rows_.push_back(1u);
    // After the tail is erased, first equals the new line count, so it is held to the last line
    // that exists.
    Resum(std::min(first, rows_.size() - 1));
}

// Adds whole blocks first and then the single lines of the block that holds the line, so the cost
// is the number of blocks plus at most one block of lines.
std::int64_t LogRowIndex::RowsBefore(std::size_t line) const
{
    std::int64_t rows = 0;
    const std::size_t block = line / kBlock;
    for (std::size_t b = 0; b < block; ++b)
        rows += blockRows_[b];
    for (std::size_t i = block * kBlock; i < line; ++i)
        rows += rows_[i] & ~kLaidOut;
    return rows;
}

// The inverse of RowsBefore: finds the line that a row falls in and the row's number within that
// line. With lines of 1, 3 and 2 rows, row 2 leaves 1 after the first line and gives {1, 1}. A
// negative row counts as the first, and one past the end gives the last row of the last line.
std::pair<std::size_t, int> LogRowIndex::LineOfRow(std::int64_t row) const
{
    row = std::max<std::int64_t>(0, row);
    std::size_t b = 0;
    for (; b < blockRows_.size() && row >= blockRows_[b]; ++b)
        row -= blockRows_[b];
    if (b == blockRows_.size())
        return {rows_.size() - 1, Rows(rows_.size() - 1) - 1};
    // Needs no end test: the row left over is smaller than this block's sum, so a line of the
    // block must take it. This relies on blockRows_ matching rows_.
    for (std::size_t i = b * kBlock;; ++i) {
        const std::int64_t n = Rows(i);
        if (row < n)
            return {i, static_cast<int>(row)};
        row -= n;
    }
}

std::size_t LogRowIndex::BytesInUse() const
{
    return rows_.capacity() * sizeof(std::uint32_t) + blockRows_.capacity() * sizeof(std::int64_t);
}

// ---------------------------------------------------------------------------
// The memo

namespace {

// Used for the double click, where an underscore belongs to the word. The Ctrl+arrow moves in
// moved() test letters and digits alone, so in "log_id" a double click takes it all while
// Ctrl+Left from the end stops before "id".
bool IsWordCharacter(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }

// A menu shows the text after a tab in its shortcut column. This displays the key without binding
// it; the memo handles the key itself in keyPressEvent.
QString WithShortcut(const QString& text, QKeySequence::StandardKey key)
{
    const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
    return shortcut.isEmpty() ? text : text + QLatin1Char('\t') + shortcut;
}

} // namespace

TLogMemo::TLogMemo(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    // paintEvent draws text without erasing first, so it relies on the viewport being filled with
    // the base colour beforehand.
    viewport()->setAutoFillBackground(true);
    // The scroll bar counts rows, not pixels, so one step is one row.
    verticalScrollBar()->setSingleStep(1);
    verticalScrollBar()->setRange(0, 0);
}

TLogMemo::~TLogMemo() = default;

// Adds up the text, the row index and both histories. The kept layouts are not included.
std::size_t TLogMemo::StoreBytes() const
{
    std::size_t bytes = store_.BytesInUse() + rows_.BytesInUse();
    for (const std::deque<Step>* steps : {&undo_, &redo_})
        bytes += steps->size() * sizeof(Step);
    return bytes + undoBytes_ + redoBytes_;
}

// Puts a line break between lines and none after the last, so the lines "a" and "" give "a\n".
QString TLogMemo::toPlainText() const
{
    QString text;
    const std::size_t n = store_.Count();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += store_.Text(i);
    }
    return text;
}

// Calls replace directly instead of edit, so loading a text leaves no undo step. textChanged is
// emitted twice, first by clear() while the memo is empty and then with the new text in place.
void TLogMemo::setPlainText(const QString& text)
{
    clear();
    replace({}, {}, text);
    caret_ = anchor_ = {};
    changed(false);
}

void TLogMemo::clear()
{
    store_.Clear();
    // The row index must hold as many lines as the store, which has one empty line after Clear.
    rows_.Reset(1);
    forgetLayouts();
    clearHistory();
    caret_ = anchor_ = {};
    top_ = {};
    changed(false);
}

// Replaces the selection, or inserts at the caret when there is none. It does not look at
// readOnly_, so the program can change a read-only memo; the handlers for user input test the flag
// before they call it.
void TLogMemo::insertPlainText(const QString& text)
{
    edit(std::min(anchor_, caret_), std::max(anchor_, caret_), text);
}

// Adds a line at the end, followed by an empty line for the next one. If the last line is empty,
// the text goes into it: an empty memo given "a" becomes "a" and "". If the last line holds "x",
// the result is "x", "a" and "". The line must contain no line break, since it is stored as a
// single line. Earlier lines keep their numbers, so their layouts stay usable, which replace()
// could not promise.
void TLogMemo::AppendLine(const QString& line)
{
    const std::size_t last = store_.Count() - 1;
    const int length = store_.Length(last);
    const Position from{last, length};
    if (length == 0) {
        store_.Replace(last, line);
        rows_.Forget(last);
        layouts_.erase(last);
    } else {
        store_.Append(line);
        rows_.Append();
    }
    store_.Append(QString());
    rows_.Append();
    caret_ = anchor_ = {store_.Count() - 1, 0};
    // The redo steps hold positions in the text as it was before this line, so they no longer
    // apply.
    if (!redo_.empty()) {
        redo_.clear();
        redoBytes_ = 0;
    }
    // The step runs from the old end of the text to the new one with nothing removed, so undoing
    // it deletes exactly what was added. After "x" it runs from {0, 1} to {2, 0}, including the
    // break behind "x".
    record(undo_, undoBytes_, {from, caret_, {}});
    run_ = Run::None;
    changed(true);
}

// Sets the caret without going through setCaret, so the view stays where it is instead of jumping
// to the end of the text.
void TLogMemo::selectAll()
{
    anchor_ = {};
    caret_ = {store_.Count() - 1, store_.Length(store_.Count() - 1)};
    run_ = Run::None;
    viewport()->update();
}

// Expects a not to come after b, so callers order the anchor and the caret with min and max first.
QString TLogMemo::textBetween(Position a, Position b) const
{
    if (a == b)
        return QString();
    if (a.line == b.line)
        return store_.Text(a.line).mid(a.column, b.column - a.column);
    QString text = store_.Text(a.line).mid(a.column);
    for (std::size_t i = a.line + 1; i < b.line; ++i)
        text += QLatin1Char('\n') + store_.Text(i);
    text += QLatin1Char('\n') + store_.Text(b.line).left(b.column);
    return text;
}

QString TLogMemo::selectedText() const
{
    return textBetween(std::min(anchor_, caret_), std::max(anchor_, caret_));
}

void TLogMemo::copy() const
{
    const QString text = selectedText();
    // With nothing selected, the clipboard keeps what it had.
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void TLogMemo::cut()
{
    if (readOnly_ || anchor_ == caret_)
        return;
    copy();
    removeSelection();
}

void TLogMemo::paste()
{
    if (readOnly_)
        return;
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty())
        insertPlainText(text);
}

// Moves the caret, with keepAnchor extending the selection instead of dropping it. It also ends
// the current typing or deleting run, so the next key starts a new undo step, and forgets the x
// kept for vertical moves.
void TLogMemo::setCaret(Position caret, bool keepAnchor)
{
    caret_ = clamp(caret);
    if (!keepAnchor)
        anchor_ = caret_;
    caretX_ = -1;
    run_ = Run::None;
    caretToView_ = true;
    // Flush lets following the end win over showing the caret, so a pending follow has to be
    // cancelled or the view would jump away from the new caret.
    followEnd_ = false;
    scheduleFlush();
    viewport()->update();
}

void TLogMemo::removeSelection(Run run)
{
    const Position a = std::min(anchor_, caret_), b = std::max(anchor_, caret_);
    if (a == b)
        return;
    edit(a, b, QString(), run);
}

// Replaces the text in [a, b) with text, keeping the row index and the
// layouts in step; returns the end of the new text.
TLogMemo::Position TLogMemo::replace(Position a, Position b, const QString& text)
{
    // Splitting gives at least one part, even for empty text. For the lines "abc" and "def" with a
    // = {0, 1}, b = {1, 2} and the text "X\nY", head is "a" and tail is "f"; the lines become "aX"
    // and "Yf", and the end returned is {1, 1}.
    const QStringList parts = text.split(QLatin1Char('\n'));
    // Head and tail must be taken before the lines change, as b's line may be erased below.
    const QString head = store_.Text(a.line).left(a.column);
    const QString tail = store_.Text(b.line).mid(b.column);
    const bool linesMove = b.line > a.line || parts.size() > 1;
    if (b.line > a.line) {
        store_.Erase(a.line + 1, b.line + 1);
        rows_.Erase(a.line + 1, b.line + 1);
    }
    Position end;
    if (parts.size() == 1) {
        store_.Replace(a.line, head + parts[0] + tail);
        end = {a.line, a.column + static_cast<int>(parts[0].size())};
    } else {
        store_.Replace(a.line, head + parts[0]);
        const auto n = static_cast<std::size_t>(parts.size() - 1);
        for (std::size_t k = 1; k < n; ++k)
            store_.Insert(a.line + k, parts[static_cast<qsizetype>(k)]);
        store_.Insert(a.line + n, parts.last() + tail);
        rows_.Insert(a.line + 1, n);
        end = {a.line + n, static_cast<int>(parts.last().size())};
    }
    // The changed line keeps its old row count as an estimate until it is laid out again.
    rows_.Forget(a.line);
    // Layouts are kept by line number. Once lines have been added or removed, the numbers below
    // the edit point at other lines, so all layouts go; an edit within one line costs just that
    // line's layout.
    if (linesMove)
        forgetLayouts();
    else
        layouts_.erase(a.line);
    // Brings the top back to a line that exists. Its row may still be too large, which topRowY
    // allows for and syncScrollBar corrects.
    if (top_.line >= store_.Count())
        top_ = {store_.Count() - 1, 0};
    return end;
}

// An edit of the user's or of the program's: recorded as a step of the
// undo history (joining the step before it when both are of one run).
void TLogMemo::edit(Position a, Position b, const QString& text, Run run)
{
    // Has to be read before replace overwrites it, as undo needs it.
    const QString removed = textBetween(a, b);
    const Position end = replace(a, b, text);
    if (!redo_.empty()) {
        redo_.clear();
        redoBytes_ = 0;
    }
    Step* last = undo_.empty() ? nullptr : &undo_.back();
    // A step is joined when the same kind of run goes on without a break. setCaret resets run_, so
    // typing after a caret move starts a step of its own.
    const bool joins = last && run != Run::None && run == run_;
    // Typing extends the last step to the right: "a" and then "b" at the start leave one step from
    // {0, 0} to {0, 2}.
    if (joins && run == Run::Typing && removed.isEmpty() && last->to == a) {
        last->to = end;
    } else if (joins && run == Run::Backspace && text.isEmpty() && last->from == b) {
        // Backspace works leftwards, so the newly removed text goes in front. In "abc" from column
        // 3, the first key leaves a step at column 2 holding "c"; the second makes it column 1
        // holding "bc".
        const QByteArray bytes = removed.toUtf8();
        last->removed.prepend(bytes);
        undoBytes_ += static_cast<std::size_t>(bytes.size());
        last->from = last->to = a;
    } else if (joins && run == Run::Delete && text.isEmpty() && last->from == a) {
        // Delete leaves the caret in place and eats the text to its right, so the removed text is
        // added behind and the step's position stays.
        const QByteArray bytes = removed.toUtf8();
        last->removed.append(bytes);
        undoBytes_ += static_cast<std::size_t>(bytes.size());
    } else {
        record(undo_, undoBytes_, {a, end, removed.toUtf8()});
    }
    // Joined steps grow without passing through record, so the byte limit is applied here too. A
    // single step larger than kUndoBytes is dropped as well, leaving no history.
    while (!undo_.empty() && undoBytes_ > kUndoBytes) {
        undoBytes_ -= static_cast<std::size_t>(undo_.front().removed.size());
        undo_.pop_front();
    }
    run_ = run;
    caret_ = anchor_ = end;
    changed(false);
}

// Keeps the step, the oldest ones leaving beyond the history's bounds.
void TLogMemo::record(std::deque<Step>& steps, std::size_t& bytes, Step step)
{
    bytes += static_cast<std::size_t>(step.removed.size());
    steps.push_back(std::move(step));
    // Steps must leave from the oldest end: a step's positions fit the text as it stands once all
    // later steps are undone, so a gap in the middle would spoil the older ones. The bytes
    // argument must be the counter that belongs to the given deque.
    while (!steps.empty() && (steps.size() > kUndoSteps || bytes > kUndoBytes)) {
        bytes -= static_cast<std::size_t>(steps.front().removed.size());
        steps.pop_front();
    }
}

void TLogMemo::clearHistory()
{
    undo_.clear();
    undo_.shrink_to_fit();
    redo_.clear();
    redo_.shrink_to_fit();
    undoBytes_ = redoBytes_ = 0;
    run_ = Run::None;
}

// A step says that [from, to) now holds what was put in place of removed. Undo swaps the two and
// records the mirror step for redo. After typing "cat" into an empty memo, the step is {0, 0} to
// {0, 3} with nothing removed; undoing it leaves a redo step from {0, 0} to {0, 0} holding "cat".
void TLogMemo::undo()
{
    if (readOnly_ || undo_.empty())
        return;
    Step step = std::move(undo_.back());
    undo_.pop_back();
    undoBytes_ -= static_cast<std::size_t>(step.removed.size());
    const QString present = textBetween(step.from, step.to);
    const Position end = replace(step.from, step.to, QString::fromUtf8(step.removed));
    record(redo_, redoBytes_, {step.from, end, present.toUtf8()});
    run_ = Run::None;
    caret_ = anchor_ = end;
    changed(false);
}

void TLogMemo::redo()
{
    if (readOnly_ || redo_.empty())
        return;
    Step step = std::move(redo_.back());
    redo_.pop_back();
    redoBytes_ -= static_cast<std::size_t>(step.removed.size());
    const QString present = textBetween(step.from, step.to);
    const Position end = replace(step.from, step.to, QString::fromUtf8(step.removed));
    // Uses record rather than edit, because edit would clear the redo steps still waiting.
    record(undo_, undoBytes_, {step.from, end, present.toUtf8()});
    run_ = Run::None;
    caret_ = anchor_ = end;
    changed(false);
}

// Notes what the view should show next, leaving the scrolling to the flush. textChanged is emitted
// at once, so a slot may still find the old scroll position.
void TLogMemo::changed(bool followEnd)
{
    if (followEnd)
        followEnd_ = true;
    else
        caretToView_ = true;
    scheduleFlush();
    viewport()->update();
    emit textChanged();
}

// Gathers the changes of one turn of the event loop into a single flush: a thousand lines appended
// in a row lay out and scroll once.
void TLogMemo::scheduleFlush()
{
    if (flushPosted_)
        return;
    flushPosted_ = true;
    // Painting or a key press may flush before the queued call arrives, so it tests the flag
    // again. With this as its context, the call is dropped if the memo is destroyed first.
    QMetaObject::invokeMethod(
        this, [this] { if (flushPosted_) Flush(); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Rows

// The line laid out at the wrap width, kept while it is near the view.
const QTextLayout& TLogMemo::layoutOf(std::size_t line) const
{
    // The reference returned lasts until the line is edited, the layouts are forgotten or the line
    // is evicted below. Do not hold it across a call for another line.
    if (const auto it = layouts_.find(line); it != layouts_.end())
        return *it->second;
    if (layouts_.size() >= kLayoutsKept) {
        // The one farthest from the view leaves.
        auto farthest = layouts_.begin();
        // Line numbers are unsigned, so the smaller is subtracted from the larger.
        const auto distance = [this](std::size_t l) { return l > top_.line ? l - top_.line : top_.line - l; };
        for (auto it = layouts_.begin(); it != layouts_.end(); ++it)
            if (distance(it->first) > distance(farthest->first))
                farthest = it;
        layouts_.erase(farthest);
    }
    auto layout = std::make_unique<QTextLayout>(store_.Text(line), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    // wrapWidth_ is -1 after a font change until checkWidth runs, hence the lower limit of 1.
    const qreal width = std::max(1, wrapWidth_);
    qreal y = 0;
    layout->beginLayout();
    for (QTextLine l = layout->createLine(); l.isValid(); l = layout->createLine()) {
        l.setLineWidth(width);
        l.setPosition(QPointF(0, y));
        y += l.height();
    }
    layout->endLayout();
    // Replaces the estimate with the real number of rows. As this can happen during painting, the
    // change is just noted, and a later flush brings the scroll bar up to date.
    if (rows_.Set(line, layout->lineCount()))
        rowsChanged_ = true;
    return *(layouts_[line] = std::move(layout));
}

// Where the top row stands in its line (a row past the line's rows, as an
// edit may leave it until the flush, counts as its last).
qreal TLogMemo::topRowY() const
{
    const QTextLayout& layout = layoutOf(top_.line);
    return layout.lineAt(std::min(top_.row, layout.lineCount() - 1)).y();
}

qreal TLogMemo::rowHeight(Row r) const
{
    return layoutOf(r.line).lineAt(r.row).height();
}

// Moves r one row down, crossing into the next line where needed. At the last row it returns false
// and leaves r as it was; previousRow does the same at the first.
bool TLogMemo::nextRow(Row& r) const
{
    if (r.row + 1 < layoutOf(r.line).lineCount()) {
        ++r.row;
        return true;
    }
    if (r.line + 1 >= store_.Count())
        return false;
    r = {r.line + 1, 0};
    return true;
}

bool TLogMemo::previousRow(Row& r) const
{
    if (r.row > 0) {
        --r.row;
        return true;
    }
    if (r.line == 0)
        return false;
    // Finding the last row of the line above means laying that line out first.
    r = {r.line - 1, layoutOf(r.line - 1).lineCount() - 1};
    return true;
}

TLogMemo::Row TLogMemo::rowOf(Position p) const
{
    const QTextLine l = layoutOf(p.line).lineForTextPosition(p.column);
    return {p.line, l.isValid() ? l.lineNumber() : 0};
}

TLogMemo::Row TLogMemo::lastRow() const
{
    const std::size_t last = store_.Count() - 1;
    return {last, layoutOf(last).lineCount() - 1};
}

// The top row that puts this row at the bottom of the view (laying out only
// the lines above it that fill the view), and the rows then in view.
TLogMemo::Row TLogMemo::topForBottom(Row bottom, int* rowsInView) const
{
    // Measures real heights while walking up. With room for 100 pixels and rows of 18, five rows
    // take 90 and a sixth would make 108, so the top is four rows above the bottom one and five
    // rows are in view. A row taller than the view still counts as one.
    const qreal room = viewport()->height() - 2 * kMargin;
    Row top = bottom, r = bottom;
    qreal used = rowHeight(bottom);
    int rows = 1;
    while (previousRow(r)) {
        used += rowHeight(r);
        if (used > room)
            break;
        top = r;
        ++rows;
    }
    if (rowsInView)
        *rowsInView = rows;
    return top;
}

// The rows wholly in view below the top (one at least).
int TLogMemo::rowsFromTop() const
{
    const qreal room = viewport()->height() - 2 * kMargin;
    Row r = top_;
    qreal used = rowHeight(r);
    int rows = 1;
    while (nextRow(r)) {
        used += rowHeight(r);
        if (used > room)
            break;
        ++rows;
    }
    return rows;
}

// The number of rows depends on the width, so a new width makes every layout useless. The old
// counts stay as estimates, which avoids laying out the whole text on each resize.
void TLogMemo::checkWidth()
{
    const int width = std::max(1, viewport()->width() - 2 * kMargin);
    if (width == wrapWidth_)
        return;
    wrapWidth_ = width;
    forgetLayouts();
    rows_.ForgetAll();
}

// The scroll bar from the view: its range in rows up to the top that shows
// the last row at the bottom, its page the rows then in view, its value the
// rows above the top.
void TLogMemo::syncScrollBar()
{
    int inView = 1;
    const Row end = topForBottom(lastRow(), &inView);
    // Stops the view from scrolling past the end and leaving blank space below the last row.
    if (top_ > end)
        top_ = end;
    top_.row = std::min(top_.row, layoutOf(top_.line).lineCount() - 1);
    // Rows are summed in 64 bits while the scroll bar takes an int, so larger values are held at
    // INT_MAX.
    const auto toInt = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, INT_MAX)); };
    QScrollBar* bar = verticalScrollBar();
    // Changing the bar calls scrollContentsBy, which would take this for the user's scroll and set
    // top_ again.
    syncing_ = true;
    // The range comes before the value, because the bar limits its value to the current range.
    // Lines not laid out yet enter with their estimated counts, so the range may shift as they
    // come into view.
    bar->setRange(0, toInt(rows_.RowsBefore(end.line) + end.row));
    bar->setPageStep(std::max(1, inView));
    bar->setValue(toInt(rows_.RowsBefore(top_.line) + top_.row));
    syncing_ = false;
    rowsChanged_ = false;
}

void TLogMemo::Flush()
{
    // Cleared first, so the queued call finds nothing left to do and a request made during the
    // flush is posted anew.
    flushPosted_ = false;
    // The width must be settled before any row is measured below.
    checkWidth();
    const Row top = top_;
    if (followEnd_) {
        followEnd_ = false;
        caretToView_ = false;
        top_ = topForBottom(lastRow());
    } else if (caretToView_) {
        caretToView_ = false;
        ensureCaretVisible();
    }
    syncScrollBar();
    if (top_ != top)
        viewport()->update();
}

// Scrolls no further than needed: a caret above the view becomes the top row, one below it becomes
// the bottom row, and one already in view moves nothing.
void TLogMemo::ensureCaretVisible()
{
    const Row caret = rowOf(caret_);
    if (caret < top_) {
        top_ = caret;
        return;
    }
    // In view when its row ends within the view below the top.
    const qreal room = viewport()->height() - 2 * kMargin;
    Row r = top_;
    qreal used = rowHeight(r);
    while (r != caret && used <= room && nextRow(r))
        used += rowHeight(r);
    if (r == caret && used <= room)
        return;
    top_ = topForBottom(caret);
}

void TLogMemo::scrollContentsBy(int, int)
{
    if (!syncing_) {
        // The user's scroll: the row at the scroll bar's value is the top.
        const auto [line, row] = rows_.LineOfRow(verticalScrollBar()->value());
        // The bar's value was worked out with estimated counts. Laying the line out may show that
        // it has fewer rows, so the row is limited to those it has.
        top_ = {line, std::min(row, layoutOf(line).lineCount() - 1)};
        if (rowsChanged_)
            scheduleFlush();
    }
    viewport()->update();
}

// ---------------------------------------------------------------------------
// Painting and places

void TLogMemo::paintEvent(QPaintEvent*)
{
    // Applies waiting edits first, so that the scroll position and the text drawn belong together.
    if (flushPosted_)
        Flush();
    checkWidth();
    QPainter painter(viewport());
    const Position a = std::min(anchor_, caret_), b = std::max(anchor_, caret_);
    const QPalette& pal = palette();
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    painter.setPen(pal.color(group, QPalette::Text));
    const QRectF clip = viewport()->rect();
    const int height = viewport()->height();
    // The first line is drawn whole, starting above the view when the top row is not its first.
    // With rows 18 high and row 2 at the top, it starts 36 pixels above the margin.
    qreal y = kMargin - topRowY();
    for (std::size_t i = top_.line; i < store_.Count() && y < height; ++i) {
        const QTextLayout& layout = layoutOf(i);
        QList<QTextLayout::FormatRange> selection;
        if (a != b && i >= a.line && i <= b.line) {
            const int from = i == a.line ? a.column : 0;
            // On a line that the selection runs beyond, the range goes one past the text, standing
            // for the line break that is selected too.
            const int to = i == b.line ? b.column : static_cast<int>(layout.text().size()) + 1;
            QTextLayout::FormatRange range;
            range.start = from;
            range.length = to - from;
            range.format.setBackground(pal.brush(group, QPalette::Highlight));
            range.format.setForeground(pal.brush(group, QPalette::HighlightedText));
            selection.push_back(range);
        }
        const QPointF at(kMargin, y);
        layout.draw(&painter, at, selection, clip.translated(-at));
        if (i == caret_.line && caretOn_ && hasFocus() && !readOnly_)
            layout.drawCursor(&painter, at, caret_.column);
        y += layout.boundingRect().height();
    }
    if (rowsChanged_)
        scheduleFlush(); // the scroll bar's range with the rows just counted
}

void TLogMemo::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    // The bar still has its range from before the resize here, so this tells whether the end was
    // in view. It also holds when the whole text fits, as value and maximum are then both 0.
    const bool atEnd = verticalScrollBar()->value() >= verticalScrollBar()->maximum();
    if (atEnd)
        followEnd_ = true;
    scheduleFlush();
}

void TLogMemo::changeEvent(QEvent* e)
{
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        // checkWidth works with widths of at least 1, so -1 is sure to differ and makes it drop
        // the layouts.
        wrapWidth_ = -1; // every line laid out anew
        scheduleFlush();
    }
}

// Gives the place in viewport coordinates, or an empty rectangle when it lies above or below the
// view. It does not flush; cursorRectAt does so first for callers that may have edits waiting.
QRect TLogMemo::caretRect(Position place) const
{
    place = clamp(place);
    if (rowOf(place) < top_)
        return QRect();
    const int height = viewport()->height();
    qreal y = kMargin - topRowY();
    for (std::size_t i = top_.line; i < store_.Count() && y < height; ++i) {
        const QTextLayout& layout = layoutOf(i);
        if (i == place.line) {
            const QTextLine line = layout.lineForTextPosition(place.column);
            if (!line.isValid())
                return QRect();
            const QRect r(static_cast<int>(kMargin + line.cursorToX(place.column)), static_cast<int>(y + line.y()), 1,
                          static_cast<int>(line.height()));
            return r.top() < height ? r : QRect();
        }
        y += layout.boundingRect().height();
    }
    return QRect();
}

QRect TLogMemo::cursorRectAt(Position place)
{
    Flush();
    return caretRect(place);
}

// The point may lie outside the viewport, as it does while dragging: above the view it walks up
// through earlier rows, and below the text it ends on the last row.
TLogMemo::Position TLogMemo::positionAt(const QPoint& point) const
{
    const qreal x = point.x() - kMargin;
    const auto at = [&](Row r) {
        return Position{r.line, layoutOf(r.line).lineAt(r.row).xToCursor(x)};
    };
    Row top = top_;
    top.row = std::min(top.row, layoutOf(top.line).lineCount() - 1);
    if (point.y() < kMargin) {
        // Above the view: the rows above the top, as far up as the point.
        Row r = top;
        qreal y = kMargin;
        while (y > point.y() && previousRow(r))
            y -= rowHeight(r);
        return at(r);
    }
    qreal y = kMargin - topRowY();
    Row r = top;
    for (;;) {
        const QTextLine line = layoutOf(r.line).lineAt(r.row);
        if (point.y() < y + line.y() + line.height())
            return at(r);
        const std::size_t before = r.line;
        if (!nextRow(r))
            return at(r);
        // y is the top of the line and line.y() the row's place within it, so y moves on just when
        // the line changes.
        if (r.line != before)
            y += layoutOf(before).boundingRect().height();
    }
}

TLogMemo::Position TLogMemo::clamp(Position p) const
{
    // The line is limited first, because the column's limit is the length of that line.
    p.line = std::min(p.line, store_.Count() - 1);
    p.column = std::clamp(p.column, 0, store_.Length(p.line));
    return p;
}

// The place `rows` rows below (above, when negative), at x in its row; the
// place itself when there is no row that way.
TLogMemo::Position TLogMemo::rowMoved(Position p, int rows, qreal x) const
{
    Row r = rowOf(p);
    bool any = false;
    // Goes as far as there are rows: asked for 10 with 3 left, it moves 3. Just when no step is
    // possible does the place stay unchanged, column included.
    for (; rows > 0 && nextRow(r); --rows)
        any = true;
    for (; rows < 0 && previousRow(r); ++rows)
        any = true;
    if (!any)
        return p;
    return {r.line, layoutOf(r.line).lineAt(r.row).xToCursor(x)};
}

TLogMemo::Position TLogMemo::moved(Position p, int key, bool word) const
{
    const std::size_t last = store_.Count() - 1;
    switch (key) {
    case Qt::Key_Left:
        if (p.column > 0) {
            if (!word)
                return {p.line, p.column - 1};
            const QString t = store_.Text(p.line);
            int c = p.column;
            // Skips what lies between words and then the word itself, so Ctrl+Left from the end of
            // "ab cd" lands at column 3, before "cd".
            while (c > 0 && !t[c - 1].isLetterOrNumber())
                --c;
            while (c > 0 && t[c - 1].isLetterOrNumber())
                --c;
            return {p.line, c};
        }
        // At the start of a line, the caret goes to the end of the line before, across the break.
        // Backspace uses the same move to join two lines.
        return p.line > 0 ? Position{p.line - 1, store_.Length(p.line - 1)} : p;
    case Qt::Key_Right:
        if (p.column < store_.Length(p.line)) {
            if (!word)
                return {p.line, p.column + 1};
            const QString t = store_.Text(p.line);
            int c = p.column;
            // Here the word is skipped first and then the gap, so the caret lands at the start of
            // the next word: from column 0 of "ab cd" to column 3.
            while (c < t.size() && t[c].isLetterOrNumber())
                ++c;
            while (c < t.size() && !t[c].isLetterOrNumber())
                ++c;
            return {p.line, c};
        }
        return p.line < last ? Position{p.line + 1, 0} : p;
    case Qt::Key_Home: {
        if (word)
            return {0, 0};
        // Without Ctrl, Home and End work on the wrapped row that holds the caret, not on the
        // whole line.
        const QTextLine row = layoutOf(p.line).lineForTextPosition(p.column);
        return {p.line, row.isValid() ? row.textStart() : 0};
    }
    case Qt::Key_End: {
        if (word)
            return {last, store_.Length(last)};
        const QTextLayout& layout = layoutOf(p.line);
        const QTextLine row = layout.lineForTextPosition(p.column);
        if (!row.isValid())
            return {p.line, store_.Length(p.line)};
        // If "hello world" wraps after the space, the first row has length 6, but column 6 already
        // belongs to the second row; the step back below gives column 5.
        int end = row.textStart() + row.textLength();
        // A row broken at a space ends before it, so that the caret stays on
        // the row.
        if (row.lineNumber() + 1 < layout.lineCount() && end > row.textStart()
            && layout.text().at(end - 1).isSpace())
            --end;
        return {p.line, end};
    }
    default:
        return p;
    }
}

// ---------------------------------------------------------------------------
// Input

bool TLogMemo::event(QEvent* e)
{
    // The memo's own editing keys are not taken by shortcuts elsewhere.
    if (e->type() == QEvent::ShortcutOverride) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k == QKeySequence::Copy || k == QKeySequence::Paste || k == QKeySequence::Cut
            || k == QKeySequence::SelectAll || k == QKeySequence::Undo || k == QKeySequence::Redo) {
            // Accepting this event makes Qt deliver the key to the memo as a normal key press
            // instead of triggering a shortcut of the window.
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void TLogMemo::timerEvent(QTimerEvent* e)
{
    if (e->timerId() == blinkTimer_.timerId()) {
        caretOn_ = !caretOn_;
        viewport()->update();
    } else if (e->timerId() == dragTimer_.timerId()) {
        // The held drag past an edge: the selection goes on to the rows
        // beyond it, which come into view.
        setCaret(positionAt(dragPoint_), true);
        // Scrolls now rather than in the queued flush, so at the next tick the same point is
        // measured against the moved view and reaches further rows.
        Flush();
    } else {
        QAbstractScrollArea::timerEvent(e);
    }
}

void TLogMemo::restartBlink()
{
    caretOn_ = true;
    const int flashMs = QApplication::cursorFlashTime();
    // The flash time covers a full cycle of on and off, so each half gets its part: 1000 ms gives
    // a change every 500 ms. With a time of 0 or less the caret stays on without blinking.
    if (hasFocus() && flashMs > 0)
        blinkTimer_.start(flashMs / 2, this);
    else
        blinkTimer_.stop();
    viewport()->update();
}

void TLogMemo::keyPressEvent(QKeyEvent* e)
{
    // The row moves below need a top_ that fits the present text and width.
    Flush();
    restartBlink();
    // The standard keys are tested before the switch, since a platform may bind one of them to a
    // key handled there, such as Shift+Delete for cutting.
    if (e == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    if (e == QKeySequence::Copy) {
        copy();
        return;
    }
    if (e == QKeySequence::Cut) {
        cut();
        return;
    }
    if (e == QKeySequence::Paste) {
        paste();
        return;
    }
    if (e == QKeySequence::Undo) {
        undo();
        return;
    }
    if (e == QKeySequence::Redo) {
        redo();
        return;
    }
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    switch (e->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
        // By rows, keeping the caret's x; a page moves the view as far.
        const qreal x = caretX_ >= 0
                            ? caretX_
                            : layoutOf(caret_.line).lineForTextPosition(caret_.column).cursorToX(caret_.column);
        const bool page = e->key() == Qt::Key_PageUp || e->key() == Qt::Key_PageDown;
        const int rows = (page ? rowsFromTop() : 1) * (e->key() == Qt::Key_Up || e->key() == Qt::Key_PageUp ? -1 : 1);
        const Position p = rowMoved(caret_, rows, x);
        if (page) {
            // Moves the top by as many rows as the caret was asked to move, so the caret keeps its
            // height in the view. At the end of the text, the flush brings the top back into
            // range.
            for (int n = rows; n > 0 && nextRow(top_); --n) {
            }
            for (int n = rows; n < 0 && previousRow(top_); ++n) {
            }
        }
        setCaret(p, shift);
        // setCaret has just cleared the kept x. Putting it back lets the caret pass through a
        // short row and return to its old column in the next long one.
        caretX_ = x;
        return;
    }
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
        setCaret(moved(caret_, e->key(), ctrl), shift);
        return;
    case Qt::Key_Backspace:
    case Qt::Key_Delete: {
        if (readOnly_)
            break;
        const bool back = e->key() == Qt::Key_Backspace;
        const Run run = anchor_ == caret_ ? (back ? Run::Backspace : Run::Delete) : Run::None;
        // With no selection, selects the one column or line break beside the caret and removes
        // that. At either end of the text moved() returns the caret itself, so nothing is removed.
        if (anchor_ == caret_)
            anchor_ = moved(caret_, back ? Qt::Key_Left : Qt::Key_Right, false);
        removeSelection(run);
        return;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (readOnly_)
            break;
        insertPlainText(QStringLiteral("\n"));
        return;
    default:
        break;
    }
    const QString text = e->text();
    // Testing the first character keeps out keys whose text is a control character, such as
    // Escape.
    if (!readOnly_ && !ctrl && !text.isEmpty() && text[0].isPrint()) {
        edit(std::min(anchor_, caret_), std::max(anchor_, caret_), text, Run::Typing);
        return;
    }
    // Keys the memo has no use for, including typing while it is read-only, are passed on to the
    // parent widget.
    e->ignore();
}

void TLogMemo::mousePressEvent(QMouseEvent* e)
{
    Flush();
    if (e->button() != Qt::LeftButton)
        return;
    restartBlink();
    setCaret(positionAt(e->position().toPoint()), e->modifiers() & Qt::ShiftModifier);
}

void TLogMemo::mouseMoveEvent(QMouseEvent* e)
{
    if (!(e->buttons() & Qt::LeftButton))
        return;
    dragPoint_ = e->position().toPoint();
    setCaret(positionAt(dragPoint_), true);
    const bool outside = dragPoint_.y() < 0 || dragPoint_.y() >= viewport()->height();
    // Started just once per stay outside: restarting it on every mouse move would keep putting off
    // the next tick.
    if (outside && !dragTimer_.isActive())
        dragTimer_.start(kDragScrollMs, this);
    else if (!outside)
        dragTimer_.stop();
}

void TLogMemo::mouseReleaseEvent(QMouseEvent* e)
{
    dragTimer_.stop();
    QAbstractScrollArea::mouseReleaseEvent(e);
}

// The word at the place (past a line's end, its last word); nothing on
// spaces.
void TLogMemo::mouseDoubleClickEvent(QMouseEvent* e)
{
    Flush();
    if (e->button() != Qt::LeftButton)
        return;
    const Position p = positionAt(e->position().toPoint());
    const QString t = store_.Text(p.line);
    int from = p.column, to = p.column;
    // Grows both ways from the place clicked: in "log_id = 7", column 3 gives 0 to 6. Between two
    // spaces neither loop moves, and the selection is empty.
    while (from > 0 && IsWordCharacter(t[from - 1]))
        --from;
    while (to < t.size() && IsWordCharacter(t[to]))
        ++to;
    anchor_ = {p.line, from};
    caret_ = {p.line, to};
    // The caret was set without setCaret, so the view does not scroll; the kept x and the run must
    // therefore be reset by hand.
    caretX_ = -1;
    run_ = Run::None;
    viewport()->update();
}

void TLogMemo::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    restartBlink();
}

void TLogMemo::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    blinkTimer_.stop();
    caretOn_ = false;
    dragTimer_.stop();
    viewport()->update();
}

// The memo's menu: undo, redo, cut, copy, paste, delete, select all.
void TLogMemo::contextMenuEvent(QContextMenuEvent* e)
{
    Flush();
    QMenu menu(this);
    const bool selection = anchor_ != caret_;
    menu.addAction(WithShortcut(tr("&Undo"), QKeySequence::Undo), this, &TLogMemo::undo)
        ->setEnabled(!readOnly_ && isUndoAvailable());
    menu.addAction(WithShortcut(tr("&Redo"), QKeySequence::Redo), this, &TLogMemo::redo)
        ->setEnabled(!readOnly_ && isRedoAvailable());
    menu.addSeparator();
    menu.addAction(WithShortcut(tr("Cu&t"), QKeySequence::Cut), this, &TLogMemo::cut)
        ->setEnabled(selection && !readOnly_);
    menu.addAction(WithShortcut(tr("&Copy"), QKeySequence::Copy), this, &TLogMemo::copy)->setEnabled(selection);
    menu.addAction(WithShortcut(tr("&Paste"), QKeySequence::Paste), this, &TLogMemo::paste)
        ->setEnabled(!readOnly_ && !QGuiApplication::clipboard()->text().isEmpty());
    menu.addAction(tr("Delete"), this, [this] { removeSelection(); })->setEnabled(selection && !readOnly_);
    menu.addSeparator();
    menu.addAction(WithShortcut(tr("Select All"), QKeySequence::SelectAll), this, &TLogMemo::selectAll);
    // exec runs an event loop of its own, so the text can change while the menu is open. Undo,
    // redo, cut and paste test the state again when they are chosen.
    menu.exec(e->globalPos());
}

void TLogMemo::inputMethodEvent(QInputMethodEvent* e)
{
    // Takes just the finished text of an input method; the text still being composed is not shown
    // in the memo.
    if (!readOnly_ && !e->commitString().isEmpty())
        insertPlainText(e->commitString());
    e->accept();
}

QVariant TLogMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return !readOnly_;
    case Qt::ImCursorRectangle: {
        // The caret, in the memo's own coordinates (where the Menu key's
        // menu opens and an input method writes).
        const QRect r = caretRect(caret_);
        const QPoint offset = viewport()->geometry().topLeft();
        // With the caret out of view, the top left corner of the viewport stands in, one text line
        // high, so a menu or input window still opens over the memo.
        return r.isEmpty() ? QRect(offset, QSize(1, fontMetrics().height())) : r.translated(offset);
    }
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}
