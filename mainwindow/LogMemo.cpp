// LogMemo: see LogMemo.h.
#include "LogMemo.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------
// The store


LogLineStore::LogLineStore()
{
    // Starts with no chunk and one empty line, the state Clear leaves; the memo counts on there
    // being at least one line.
    Clear();
}

// Copies the text as UTF-8 into a chunk and returns where it lies; the caller puts that descriptor
// into lines_. Bytes are only ever added here: a replaced or erased line leaves its old bytes in
// the chunk until Clear.
LogLineStore::Line LogLineStore::Store(const QString& text)
{
    // An empty line takes no chunk. Its byte count of 0 is what Text and Length test before they
    // touch a chunk index.
    if (text.isEmpty())
        return {kNoChunk, 0, 0};
    const QByteArray utf8 = text.toUtf8();
    const std::size_t n = static_cast<std::size_t>(utf8.size());
    const bool own = n > kChunkBytes; // a line longer than a chunk has one of its own
    // fill_ is compared with kNoChunk before it is used as an index. With 4000 of 4096 bytes used,
    // a line of 200 bytes needs 4200, so a new chunk of 8192 bytes is started if kChunkBytes
    // allows that much; the 96 bytes left over stay unused.
    if (own || fill_ == kNoChunk || lastUsed_ + n > chunkSizes_[fill_]) {
        // Chunks grow from 4 kB to kChunkBytes, so a short log is small too.
        const std::size_t size =
            own ? n : std::max(n, fill_ == kNoChunk ? kFirstChunkBytes : std::min(kChunkBytes, 2 * chunkSizes_[fill_]));
        // The bytes start uninitialised, since the memcpy below writes a line's bytes before a
        // descriptor points at them. When chunks_ grows it moves the pointers, not the characters,
        // so stored offsets stay valid.
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        chunkSizes_.push_back(size);
        // A chunk made for one long line does not become the fill chunk, so the partly used one
        // before it goes on taking short lines.
        if (!own) {
            fill_ = static_cast<std::uint32_t>(chunks_.size() - 1);
            lastUsed_ = 0;
        }
    }
    const std::uint32_t chunk = own ? static_cast<std::uint32_t>(chunks_.size() - 1) : fill_;
    const std::size_t offset = own ? 0 : lastUsed_;
    std::memcpy(chunks_[chunk].get() + offset, utf8.constData(), n);
    if (!own)
        lastUsed_ += n;
    return {chunk, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(n)};
}

// Decodes the line anew on each call, so callers that need the text more than once keep the
// result.
QString LogLineStore::Text(std::size_t line) const
{
    const Line& l = lines_[line];
    if (l.bytes == 0)
        return QString();
    return QString::fromUtf8(chunks_[l.chunk].get() + l.offset, static_cast<qsizetype>(l.bytes));
}

// Counts UTF-16 units, the measure of the caret's columns, not stored bytes: "ção" is 5 bytes but
// has length 3. It decodes the whole line to find out.
int LogLineStore::Length(std::size_t line) const
{
    return lines_[line].bytes == 0 ? 0 : static_cast<int>(Text(line).size());
}

void LogLineStore::Append(const QString& text)
{
    lines_.push_back(Store(text));
}

// `before` may equal the line count, which appends. Only descriptors shift; the characters of the
// lines behind stay where they are.
void LogLineStore::Insert(std::size_t before, const QString& text)
{
    const Line l = Store(text);
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(before), l);
}

void LogLineStore::Replace(std::size_t line, const QString& text)
{
    lines_[line] = Store(text);
}

// Removes the lines from first up to, but not including, last. If none is left an empty one is put
// back, because the memo computes Count() - 1 without a check.
void LogLineStore::Erase(std::size_t first, std::size_t last)
{
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.begin() + static_cast<std::ptrdiff_t>(last));
    if (lines_.empty())
        lines_.push_back({kNoChunk, 0, 0});
}

void LogLineStore::Clear()
{
    // The memory is given up as well as the contents, and fill_ must be reset with it, or the next
    // Store would index a chunk that is gone.
    chunks_.clear();
    chunks_.shrink_to_fit();
    chunkSizes_.clear();
    chunkSizes_.shrink_to_fit();
    fill_ = kNoChunk;
    lastUsed_ = 0;
    lines_.clear();
    lines_.shrink_to_fit();
    lines_.push_back({kNoChunk, 0, 0});
}

std::size_t LogLineStore::BytesInUse() const
{
    // Counts reserved capacity and whole chunks, including their unused ends, so the result is
    // memory held rather than text stored.
    std::size_t bytes = lines_.capacity() * sizeof(Line) + chunks_.capacity() * sizeof(chunks_[0])
                        + chunkSizes_.capacity() * sizeof(std::size_t);
    for (std::size_t s : chunkSizes_)
        bytes += s;
    return bytes;
}

// ---------------------------------------------------------------------------
// The memo

TLogMemo::TLogMemo(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // The scroll bar counts lines of the store, not pixels: its value is the index of the first
    // line shown, however many rows that line wraps into.
    verticalScrollBar()->setSingleStep(1);
    verticalScrollBar()->setRange(0, 0);
}

TLogMemo::~TLogMemo() = default;

// Puts a newline between lines and none after the last. The empty line AppendLine keeps at the end
// makes "a", "b", "" come out as "a\nb\n".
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

void TLogMemo::setPlainText(const QString& text)
{
    store_.Clear();
    // The old caret may lie beyond the single line now left, and insertPlainText reads the caret's
    // line, so both ends go to the start first. The insertion leaves them at its end, hence the
    // second reset.
    caret_ = anchor_ = {};
    insertPlainText(text);
    caret_ = anchor_ = {};
    changed(false);
}

void TLogMemo::clear()
{
    store_.Clear();
    caret_ = anchor_ = {};
    verticalScrollBar()->setValue(0);
    changed(false);
}

// Replaces the selection with the text and leaves the caret behind it. readOnly_ is not tested
// here: the paste, key and input method handlers do that, while setPlainText can fill a read-only
// memo.
void TLogMemo::insertPlainText(const QString& text)
{
    removeSelection();
    const QStringList parts = text.split(QLatin1Char('\n'));
    const QString line = store_.Text(caret_.line);
    const QString before = line.left(caret_.column);
    const QString after = line.mid(caret_.column);
    if (parts.size() == 1) {
        store_.Replace(caret_.line, before + parts[0] + after);
        caret_.column += static_cast<int>(parts[0].size());
    } else {
        // With the caret at column 2 of "abcd", inserting "x\ny\nz" gives "abx", "y" and "zcd",
        // and the caret lands two lines down at column 1. caret_.line must stay unchanged until
        // the last Insert, since each target is counted from it.
        store_.Replace(caret_.line, before + parts[0]);
        for (qsizetype k = 1; k < parts.size() - 1; ++k)
            store_.Insert(caret_.line + static_cast<std::size_t>(k), parts[k]);
        store_.Insert(caret_.line + static_cast<std::size_t>(parts.size() - 1), parts.last() + after);
        caret_ = {caret_.line + static_cast<std::size_t>(parts.size() - 1), static_cast<int>(parts.last().size())};
    }
    anchor_ = caret_;
    changed(false);
}

// Keeps an empty line at the end: the new text fills it and a fresh one follows, so "a" then "b"
// gives "a", "b", "". If the last line already has text, the new one goes below it. Any selection
// is dropped and the view follows the end.
void TLogMemo::AppendLine(const QString& line)
{
    const std::size_t last = store_.Count() - 1;
    if (store_.Length(last) == 0)
        store_.Replace(last, line);
    else
        store_.Append(line);
    store_.Append(QString());
    caret_ = anchor_ = {store_.Count() - 1, 0};
    changed(true);
}

void TLogMemo::selectAll()
{
    anchor_ = {};
    caret_ = {store_.Count() - 1, store_.Length(store_.Count() - 1)};
    viewport()->update();
}

// The anchor may lie before or after the caret, so the two are sorted first. The later column is
// exclusive, and lines are joined with newlines.
QString TLogMemo::selectedText() const
{
    const Position a = std::min(anchor_, caret_), b = std::max(anchor_, caret_);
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

void TLogMemo::copy() const
{
    // Without a selection the clipboard keeps what it had.
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void TLogMemo::cut()
{
    if (readOnly_ || anchor_ == caret_)
        return;
    // The copy has to come first, as it reads the selection that the next step removes.
    copy();
    removeSelection();
    changed(false);
}

void TLogMemo::paste()
{
    if (readOnly_)
        return;
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty())
        insertPlainText(text);
}

void TLogMemo::setCaret(Position caret, bool keepAnchor)
{
    // Clamped before it is stored, so the callers may pass a place beyond the text. With
    // keepAnchor the anchor stays and the selection grows or shrinks towards the new caret.
    caret_ = clamp(caret);
    if (!keepAnchor)
        anchor_ = caret_;
    caretToView_ = true;
    // Flush looks at followEnd_ first, so a pending jump to the end would otherwise win over
    // showing the caret.
    followEnd_ = false;
    scheduleFlush();
    viewport()->update();
}

// Joins what stands before the selection to what stands after it. From column 2 of "hello" to
// column 3 of "world", two lines below, leaves "held" and erases the two lines after the first. It
// does not call changed; the callers do that once their edit is complete.
void TLogMemo::removeSelection()
{
    const Position a = std::min(anchor_, caret_), b = std::max(anchor_, caret_);
    caret_ = anchor_ = a;
    if (a == b)
        return;
    const QString joined = store_.Text(a.line).left(a.column) + store_.Text(b.line).mid(b.column);
    store_.Replace(a.line, joined);
    if (b.line > a.line)
        store_.Erase(a.line + 1, b.line + 1);
}

// Called after each edit. It only notes what the view should do; the costly measuring of lines
// waits for Flush.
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

// Many edits in one pass of the event loop share a single queued Flush, so a burst of appended
// lines is measured once.
void TLogMemo::scheduleFlush()
{
    if (flushPosted_)
        return;
    flushPosted_ = true;
    // Painting, keys or the mouse may have run Flush directly in the meantime, so the queued call
    // checks the flag again. With `this` as context Qt drops the call if the memo is destroyed
    // first.
    QMetaObject::invokeMethod(
        this, [this] { if (flushPosted_) Flush(); }, Qt::QueuedConnection);
}

// Wraps one line to the viewport's width. No layout is kept between calls, so a change of font or
// width needs no invalidation, but every caller pays for a full layout.
std::unique_ptr<QTextLayout> TLogMemo::layoutLine(std::size_t line) const
{
    auto layout = std::make_unique<QTextLayout>(store_.Text(line), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    const qreal width = std::max(1, viewport()->width() - 2 * kMargin);
    qreal y = 0;
    layout->beginLayout();
    for (QTextLine l = layout->createLine(); l.isValid(); l = layout->createLine()) {
        // The width must be set before the height is read, as it decides how much text the row
        // takes; y then stacks the rows.
        l.setLineWidth(width);
        l.setPosition(QPointF(0, y));
        y += l.height();
    }
    layout->endLayout();
    return layout;
}

qreal TLogMemo::lineHeight(std::size_t line) const
{
    return layoutLine(line)->boundingRect().height();
}

// The first line shown when the last line stands at the bottom.
int TLogMemo::firstLineForEnd() const
{
    // Walks up from the last line until the next would not fit. With ten lines of 20 pixels and
    // room for 100, five fit and the result is 5.
    const qreal room = viewport()->height() - 2 * kMargin;
    qreal used = 0;
    std::size_t first = store_.Count();
    while (first > 0) {
        used += lineHeight(first - 1);
        // The last line is counted even when it alone is taller than the room, so the result stays
        // a valid line index.
        if (used > room && first < store_.Count())
            break;
        --first;
    }
    return static_cast<int>(std::min<std::size_t>(first, static_cast<std::size_t>(INT32_MAX)));
}

// Brings the scroll bar in line with the store and carries out the pending scroll. The range is
// set before any value, because the bar limits values to its range.
void TLogMemo::Flush()
{
    flushPosted_ = false;
    const int end = firstLineForEnd();
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, end);
    bar->setPageStep(std::max(1, (viewport()->height() - 2 * kMargin) / std::max(1, fontMetrics().lineSpacing())));
    // Following the end wins over showing the caret and cancels that request too.
    if (followEnd_) {
        followEnd_ = false;
        caretToView_ = false;
        bar->setValue(end);
    } else if (caretToView_) {
        caretToView_ = false;
        ensureCaretVisible();
    }
}

void TLogMemo::ensureCaretVisible()
{
    QScrollBar* bar = verticalScrollBar();
    const auto line = static_cast<int>(caret_.line);
    if (line < bar->value()) {
        bar->setValue(line);
        return;
    }
    // The caret's line and those above it that fit with it.
    const qreal room = viewport()->height() - 2 * kMargin;
    qreal used = 0;
    int first = line + 1;
    while (first > bar->value()) {
        used += lineHeight(static_cast<std::size_t>(first - 1));
        if (used > room && first <= line)
            break;
        --first;
    }
    if (first > bar->value())
        bar->setValue(first);
}

void TLogMemo::scrollContentsBy(int, int)
{
    // Lines differ in height, so the step in lines is no distance in pixels; the whole viewport is
    // drawn again.
    viewport()->update();
}

void TLogMemo::paintEvent(QPaintEvent*)
{
    // A pending update is done first, so the top line used below fits the current text.
    if (flushPosted_)
        Flush();
    QPainter painter(viewport());
    const Position a = std::min(anchor_, caret_), b = std::max(anchor_, caret_);
    const QPalette& pal = palette();
    painter.setPen(pal.color(QPalette::Text));
    qreal y = kMargin;
    const int height = viewport()->height();
    for (std::size_t i = static_cast<std::size_t>(verticalScrollBar()->value()); i < store_.Count() && y < height; ++i) {
        const auto layout = layoutLine(i);
        QList<QTextLayout::FormatRange> selection;
        if (a != b && i >= a.line && i <= b.line) {
            const int from = i == a.line ? a.column : 0;
            // On lines before the selection's last, the range goes one past the text to stand for
            // the line break; an empty line thus gets a range of length 1 instead of 0.
            const int to = i == b.line ? b.column : static_cast<int>(layout->text().size()) + 1;
            QTextLayout::FormatRange range;
            range.start = from;
            range.length = to - from;
            range.format.setBackground(pal.brush(QPalette::Highlight));
            range.format.setForeground(pal.brush(QPalette::HighlightedText));
            selection.push_back(range);
        }
        layout->draw(&painter, QPointF(kMargin, y), selection);
        if (i == caret_.line && hasFocus() && !readOnly_)
            layout->drawCursor(&painter, QPointF(kMargin, y), caret_.column);
        y += layout->boundingRect().height();
    }
}

void TLogMemo::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    // Tested against the old range, before the new size is measured: a view that stood at the end
    // stays there although wrapping changes the line heights.
    const bool atEnd = verticalScrollBar()->value() >= verticalScrollBar()->maximum();
    if (atEnd)
        followEnd_ = true;
    scheduleFlush();
}

// Gives the caret's place in viewport coordinates, or a null rectangle when it is not in view. It
// adds up heights from the top line just as painting does, so the two must stay in step.
QRect TLogMemo::cursorRectAt(Position place)
{
    Flush();
    place = clamp(place);
    std::size_t i = static_cast<std::size_t>(verticalScrollBar()->value());
    if (place.line < i)
        return QRect();
    qreal y = kMargin;
    for (; i < store_.Count() && y < viewport()->height(); ++i) {
        const auto layout = layoutLine(i);
        if (i == place.line) {
            const QTextLine line = layout->lineForTextPosition(place.column);
            if (!line.isValid())
                return QRect();
            const QRect r(static_cast<int>(kMargin + line.cursorToX(place.column)), static_cast<int>(y + line.y()), 1,
                          static_cast<int>(line.height()));
            return r.top() < viewport()->height() ? r : QRect();
        }
        y += layout->boundingRect().height();
    }
    return QRect();
}

TLogMemo::Position TLogMemo::positionAt(const QPoint& point)
{
    qreal y = kMargin;
    std::size_t i = static_cast<std::size_t>(verticalScrollBar()->value());
    // A point above the text gives the line before the top one, so dragging upwards scrolls:
    // setCaret then asks for that line to be shown.
    if (point.y() < kMargin)
        return {i > 0 && verticalScrollBar()->value() > 0 ? i - 1 : i, 0};
    for (; i < store_.Count(); ++i) {
        const auto layout = layoutLine(i);
        const qreal h = layout->boundingRect().height();
        // The last line also takes points below it, and in the same way the last row of a line
        // takes what is left of its height.
        if (point.y() < y + h || i + 1 == store_.Count()) {
            for (int k = 0; k < layout->lineCount(); ++k) {
                const QTextLine line = layout->lineAt(k);
                if (point.y() < y + line.y() + line.height() || k + 1 == layout->lineCount())
                    return {i, line.xToCursor(point.x() - kMargin)};
            }
        }
        y += h;
        if (y > viewport()->height() + h)
            break;
    }
    return {i < store_.Count() ? i : store_.Count() - 1, store_.Length(std::min(i, store_.Count() - 1))};
}

TLogMemo::Position TLogMemo::clamp(Position p) const
{
    // The line is limited first, since the column's limit is the length of that line.
    p.line = std::min(p.line, store_.Count() - 1);
    p.column = std::clamp(p.column, 0, store_.Length(p.line));
    return p;
}

// Computes where a key would take a position without changing the memo. Deleting and
// double-clicking use it too. `word` is the Ctrl variant.
TLogMemo::Position TLogMemo::moved(Position p, int key, bool word) const
{
    const std::size_t last = store_.Count() - 1;
    const int page = std::max(1, verticalScrollBar()->pageStep());
    switch (key) {
    case Qt::Key_Left:
        if (p.column > 0) {
            if (!word)
                return {p.line, p.column - 1};
            const QString t = store_.Text(p.line);
            int c = p.column;
            // Skips separators, then the word before them: in "foo, bar" column 5 goes to 0.
            // Moving right takes the opposite order, word then separators, so column 0 goes to 5.
            while (c > 0 && !t[c - 1].isLetterOrNumber())
                --c;
            while (c > 0 && t[c - 1].isLetterOrNumber())
                --c;
            return {p.line, c};
        }
        return p.line > 0 ? Position{p.line - 1, store_.Length(p.line - 1)} : p;
    case Qt::Key_Right:
        if (p.column < store_.Length(p.line)) {
            if (!word)
                return {p.line, p.column + 1};
            const QString t = store_.Text(p.line);
            int c = p.column;
            while (c < t.size() && t[c].isLetterOrNumber())
                ++c;
            while (c < t.size() && !t[c].isLetterOrNumber())
                ++c;
            return {p.line, c};
        }
        return p.line < last ? Position{p.line + 1, 0} : p;
    case Qt::Key_Up:
        // The column is cut to the length of the line reached and not remembered. On the first
        // line Up goes to the start of the text, as Down on the last goes to its end.
        return p.line > 0 ? clamp({p.line - 1, p.column}) : Position{0, 0};
    case Qt::Key_Down:
        return p.line < last ? clamp({p.line + 1, p.column}) : Position{last, store_.Length(last)};
    case Qt::Key_PageUp:
        // Line numbers are unsigned, so the comparison comes before the subtraction; going below
        // zero would wrap to a huge line. Page Down leaves its limit to clamp.
        return clamp({p.line > static_cast<std::size_t>(page) ? p.line - page : 0, p.column});
    case Qt::Key_PageDown:
        return clamp({p.line + page, p.column});
    case Qt::Key_Home:
        return word ? Position{0, 0} : Position{p.line, 0};
    case Qt::Key_End:
        return word ? Position{last, store_.Length(last)} : Position{p.line, store_.Length(p.line)};
    default:
        return p;
    }
}

bool TLogMemo::event(QEvent* e)
{
    // The memo's own editing keys are not taken by shortcuts elsewhere.
    if (e->type() == QEvent::ShortcutOverride) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k == QKeySequence::Copy || k == QKeySequence::Paste || k == QKeySequence::Cut
            || k == QKeySequence::SelectAll) {
            // Accepting the override makes Qt deliver the key as an ordinary key press, which
            // keyPressEvent then handles.
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void TLogMemo::keyPressEvent(QKeyEvent* e)
{
    // Page Up and Page Down use the bar's page step, which Flush sets.
    Flush();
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
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        setCaret(moved(caret_, e->key(), ctrl), shift);
        return;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        if (readOnly_)
            break;
        // With nothing selected, the neighbouring character is selected first and then removed. At
        // column 0 Backspace selects the line break instead, which joins the line to the one
        // above.
        if (anchor_ == caret_)
            anchor_ = moved(caret_, e->key() == Qt::Key_Backspace ? Qt::Key_Left : Qt::Key_Right, false);
        removeSelection();
        changed(false);
        return;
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
    if (!readOnly_ && !ctrl && !text.isEmpty() && text[0].isPrint()) {
        insertPlainText(text);
        return;
    }
    // Keys not used here, editing keys in a read-only memo included, are left for the parent
    // widget.
    e->ignore();
}

void TLogMemo::mousePressEvent(QMouseEvent* e)
{
    Flush();
    if (e->button() != Qt::LeftButton)
        return;
    setCaret(positionAt(e->position().toPoint()), e->modifiers() & Qt::ShiftModifier);
}

void TLogMemo::mouseMoveEvent(QMouseEvent* e)
{
    if (e->buttons() & Qt::LeftButton)
        setCaret(positionAt(e->position().toPoint()), true);
}

void TLogMemo::mouseDoubleClickEvent(QMouseEvent* e)
{
    Flush();
    const Position p = positionAt(e->position().toPoint());
    // One word right and one back finds the start of the word: in "foo bar baz" column 5 goes to
    // 8, then to 4. The caret then moves to 8, so the space after the word is selected too.
    anchor_ = moved(moved(p, Qt::Key_Right, true), Qt::Key_Left, true);
    // On an empty last line the move back ends on the line above; the selection must not leave the
    // line clicked.
    if (anchor_.line != p.line)
        anchor_ = p;
    caret_ = moved(anchor_, Qt::Key_Right, true);
    if (caret_.line != p.line)
        caret_ = {p.line, store_.Length(p.line)};
    viewport()->update();
}

void TLogMemo::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    // The caret is drawn only with focus, so gaining or losing it needs a repaint.
    viewport()->update();
}

void TLogMemo::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    viewport()->update();
}

// The memo's menu: cut, copy, paste, delete, select all.
void TLogMemo::contextMenuEvent(QContextMenuEvent* e)
{
    Flush();
    QMenu menu(this);
    const bool selection = anchor_ != caret_;
    menu.addAction(tr("Cu&t"), this, &TLogMemo::cut)
        ->setEnabled(selection && !readOnly_);
    menu.addAction(tr("&Copy"), this, &TLogMemo::copy)->setEnabled(selection);
    menu.addAction(tr("&Paste"), this, &TLogMemo::paste)
        ->setEnabled(!readOnly_ && !QGuiApplication::clipboard()->text().isEmpty());
    // removeSelection does not test readOnly_, so the disabled entry is what protects a read-only
    // memo here.
    menu.addAction(tr("Delete"), this, [this] {
            removeSelection();
            changed(false);
        })->setEnabled(selection && !readOnly_);
    menu.addSeparator();
    menu.addAction(tr("Select All"), this, &TLogMemo::selectAll);
    menu.exec(e->globalPos());
}

void TLogMemo::inputMethodEvent(QInputMethodEvent* e)
{
    // Only committed text is inserted; text still being composed is not shown.
    if (!readOnly_ && !e->commitString().isEmpty())
        insertPlainText(e->commitString());
    e->accept();
}

QVariant TLogMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return !readOnly_;
    case Qt::ImCursorRectangle:
        return QRect(0, 0, 1, fontMetrics().height());
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}
