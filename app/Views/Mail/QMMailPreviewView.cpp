/*
 * Paints a text document that it neither owns nor lays out, and turns mouse, keyboard and
 * accessibility input into scrolling, selection and link signals. Points of the viewport gain the
 * scroll bar values in documentPoint() before the document's layout sees them, and cursorRect()
 * takes those values off again on the way back. One text cursor, selection_, serves dragging,
 * double clicks, Tab and assistive technology, while focusedLink_ holds the address Tab reached
 * last. Link changes from the pointer and from Tab both pass through hover(), which alone emits
 * highlighted().
 */
#include "Views/Mail/QMMailPreviewView.hpp"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// What assistive technology is told of the preview: read-only text, the
// mail's, with its selection, as a text browser tells it.
class PreviewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit PreviewAccessible(QMMailPreviewView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

    // The text interface is a second base class at its own address within the object, so the
    // pointer has to be cast to it before it becomes a void*.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return text(0, characterCount());
        return QAccessibleWidget::text(kind);
    }

    // Offsets go out in rising order even when the selection was made backwards: anchor 9 and
    // position 4 give 4 and 9. An index other than 0, or no selection, gives 0 and 0.
    void selection(int index, int* start, int* end) const override {
        const auto [anchor, position] = view()->selection();
        *start = index == 0 && anchor != position ? std::min(anchor, position) : 0;
        *end = index == 0 && anchor != position ? std::max(anchor, position) : 0;
    }
    int selectionCount() const override {
        const auto [anchor, position] = view()->selection();
        return anchor != position ? 1 : 0;
    }
    void addSelection(int start, int end) override { view()->setSelection(start, end); }
    // Collapses the selection onto its moving end, so the cursor position reported afterwards is
    // unchanged.
    void removeSelection(int) override {
        const int at = view()->selection().second;
        view()->setSelection(at, at);
    }
    void setSelection(int, int start, int end) override { view()->setSelection(start, end); }
    int cursorPosition() const override { return view()->selection().second; }
    void setCursorPosition(int position) override { view()->setSelection(position, position); }
    // The end is clamped against the start already clamped, so a reversed range is empty instead
    // of invalid: in a text of 20 characters, 8 to 3 becomes 8 to 8. The const_cast is there
    // because QTextCursor takes a non-const document; the cursor only reads.
    QString text(int start, int end) const override {
        const QTextDocument* document = view()->document();
        if (!document) return {};
        const int last = characterCount();
        start = std::clamp(start, 0, last);
        end = std::clamp(end, start, last);
        QTextCursor cursor(const_cast<QTextDocument*>(document));
        cursor.setPosition(start);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        return cursor.selection().toPlainText();
    }
    // QTextDocument counts the closing paragraph separator as a character: "abc" counts 4 there
    // and 3 here.
    int characterCount() const override {
        const QTextDocument* document = view()->document();
        return document ? std::max(0, document->characterCount() - 1) : 0;
    }
    // The result is the one-pixel-wide caret place before the character, not the box of its glyph.
    // cursorRect() answers in viewport coordinates, and the corner is mapped because accessibility
    // works in screen coordinates.
    QRect characterRect(int offset) const override {
        const QTextDocument* document = view()->document();
        if (!document) return {};
        QTextCursor cursor(const_cast<QTextDocument*>(document));
        cursor.setPosition(std::clamp(offset, 0, characterCount()));
        const QRect place = view()->cursorRect(cursor);
        return QRect(view()->viewport()->mapToGlobal(place.topLeft()), place.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        return view()->positionAt(view()->viewport()->mapFromGlobal(point));
    }
    void scrollToSubstring(int start, int) override { view()->ensureVisible(start); }
    QString attributes(int offset, int* start, int* end) const override {
        *start = offset;
        *end = offset;
        return {};
    }

private:
    QMMailPreviewView* view() const { return static_cast<QMMailPreviewView*>(widget()); }
};

// Qt asks its installed factories in turn; null for any other object lets it go on looking.
QAccessibleInterface* previewAccessible(const QString&, QObject* object) {
    if (auto* view = qobject_cast<QMMailPreviewView*>(object)) return new PreviewAccessible(view);
    return nullptr;
}

}  // namespace

QMMailPreviewView::QMMailPreviewView(QWidget* parent) : QAbstractScrollArea(parent) {
    // A static's initialiser runs once per process, so the first view installs the factory and
    // later ones skip it.
    static const bool told = [] {
        QAccessible::installFactory(previewAccessible);
        return true;
    }();
    (void)told;
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Without tracking, moves arrive only while a button is held, and hover() would not follow a
    // free pointer.
    viewport()->setMouseTracking(true);
    viewport()->setCursor(Qt::IBeamCursor);
}

void QMMailPreviewView::setDocument(QTextDocument* document, bool keepPosition) {
    const QPoint position(horizontalScrollBar()->value(), verticalScrollBar()->value());
    // The same mail laid out again has the same text: what was selected
    // stays selected.
    const bool selected = keepPosition && document && selection_.hasSelection();
    // Kept as plain numbers, because a cursor is bound to its document and cannot be carried over
    // to another.
    const int anchor = selection_.anchor();
    const int at = selection_.position();
    document_ = document;
    selection_ = QTextCursor();
    if (selected) {
        const int last = document->characterCount() - 1;
        selection_ = QTextCursor(document);
        // Position `last` is the one before the closing separator, the furthest a cursor can
        // stand; a shorter text pulls both ends back to it.
        selection_.setPosition(std::clamp(anchor, 0, last));
        selection_.setPosition(std::clamp(at, 0, last), QTextCursor::KeepAnchor);
    } else {
        // This also runs when the scroll position is kept but nothing was selected. A press or
        // drag under way ends here, so a later release cannot open a link remembered from the
        // former document.
        focusedLink_.clear();
        selecting_ = false;
        pressedAnchor_.clear();
    }
    // The ranges must fit the new document first, since setValue() clamps to them: a kept offset
    // of 900 in a page that scrolls to 600 lands on 600.
    updateScrollBars();
    horizontalScrollBar()->setValue(keepPosition ? position.x() : 0);
    verticalScrollBar()->setValue(keepPosition ? position.y() : 0);
    // The link under the pointer, in the page now shown.
    hover(keepPosition && viewport()->underMouse() ? anchorAt(viewport()->mapFromGlobal(QCursor::pos()))
                                                   : QString());
    viewport()->update();
}

// Takes off the bar's width only while the bar is absent, since a visible bar has already narrowed
// the viewport. With a bar of 15, a viewport of 600 without it and one of 585 beside it both give
// 585. The floor of 1 covers a view narrower than its bar.
int QMMailPreviewView::layoutWidth() const {
    const int bar = verticalScrollBar()->isVisibleTo(this)
                        ? 0
                        : style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    return std::max(1, viewport()->width() - bar);
}

void QMMailPreviewView::updateScrollBars() {
    const QSizeF size = document_ ? document_->documentLayout()->documentSize() : QSizeF();
    const QSize area = viewport()->size();
    auto* vertical = verticalScrollBar();
    // Rounded up so that the last fraction of a pixel can be reached: a document 1200.3 high in a
    // viewport of 800 scrolls from 0 to 401.
    vertical->setRange(0, std::max(0, static_cast<int>(std::ceil(size.height())) - area.height()));
    vertical->setPageStep(area.height());
    vertical->setSingleStep(fontMetrics().lineSpacing() * 2);
    auto* horizontal = horizontalScrollBar();
    horizontal->setRange(0, std::max(0, static_cast<int>(std::ceil(size.width())) - area.width()));
    horizontal->setPageStep(area.width());
    horizontal->setSingleStep(fontMetrics().averageCharWidth() * 4);
}

void QMMailPreviewView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
    const int width = layoutWidth();
    // The field starts at -1 and layoutWidth() is at least 1, so the first resize always emits.
    // The new width is stored before the signal, so a resize set off by a receiver does not
    // announce the same width again. Changes of height alone stay silent.
    if (width != lastLayoutWidth_) {
        lastLayoutWidth_ = width;
        Q_EMIT layoutWidthChanged(width);
    }
}

void QMMailPreviewView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    // The single steps are computed from the font, so a new font needs them set again.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) updateScrollBars();
}

// In a page scrolled down by 300, a point at y 50 of the viewport is at y 350 of the document.
QPointF QMMailPreviewView::documentPoint(QPointF viewportPoint) const {
    return viewportPoint + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
}

QString QMMailPreviewView::anchorAt(QPointF viewportPoint) const {
    if (!document_) return {};
    return document_->documentLayout()->anchorAt(documentPoint(viewportPoint));
}

int QMMailPreviewView::positionAt(QPointF viewportPoint) const {
    if (!document_) return -1;
    // A fuzzy hit gives the nearest position when the point is beside the text, so a drag past the
    // end of a line still selects.
    return document_->documentLayout()->hitTest(documentPoint(viewportPoint), Qt::FuzzyHit);
}

void QMMailPreviewView::paintEvent(QPaintEvent* event) {
    if (!document_) return;
    QPainter painter(viewport());
    const QPoint offset(horizontalScrollBar()->value(), verticalScrollBar()->value());
    painter.translate(-offset);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    // -1 draws no text caret.
    context.cursorPosition = -1;
    // The painter is shifted back by the scroll offset, so it draws in document coordinates; the
    // exposed rectangle comes in viewport coordinates and has to be shifted the other way to
    // match.
    context.clip = QRectF(event->rect().translated(offset));
    if (selection_.hasSelection()) {
        QAbstractTextDocumentLayout::Selection selected;
        selected.cursor = selection_;
        const auto group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        selected.format.setBackground(palette().brush(group, QPalette::Highlight));
        selected.format.setForeground(palette().brush(group, QPalette::HighlightedText));
        context.selections.append(selected);
    }
    painter.setClipRect(context.clip);
    document_->documentLayout()->draw(&painter, context);
}

void QMMailPreviewView::hover(const QString& anchor) {
    // Moves within one link stop here, so receivers hear of a link once and not for every mouse
    // move.
    if (anchor == hovered_) return;
    hovered_ = anchor;
    viewport()->setCursor(anchor.isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
    Q_EMIT highlighted(anchor.isEmpty() ? QUrl() : QUrl(anchor));
}

void QMMailPreviewView::forgetHoveredAnchor() { hover(QString()); }

void QMMailPreviewView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !document_) return QAbstractScrollArea::mousePressEvent(event);
    focusedLink_.clear();
    pressedAnchor_ = anchorAt(event->position());
    const int at = positionAt(event->position());
    // The press sets the anchor from which mouseMoveEvent() extends the selection. Without a
    // position under the pointer the cursor stays at the start of the document and no drag begins.
    selection_ = QTextCursor(document_);
    if (at >= 0) selection_.setPosition(at);
    selecting_ = at >= 0;
    viewport()->update();
}

void QMMailPreviewView::mouseMoveEvent(QMouseEvent* event) {
    if (selecting_ && (event->buttons() & Qt::LeftButton) && document_) {
        const int at = positionAt(event->position());
        // KeepAnchor moves one end and leaves the pressed one in place. Moves that stay on the
        // same position are skipped to spare a repaint.
        if (at >= 0 && at != selection_.position()) {
            selection_.setPosition(at, QTextCursor::KeepAnchor);
            viewport()->update();
        }
    }
    hover(anchorAt(event->position()));
}

void QMMailPreviewView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
    selecting_ = false;
    // Taken and cleared in one step before any signal goes out, so one press opens its link once
    // at most.
    const QString pressed = std::exchange(pressedAnchor_, QString());
    // Addresses are compared, not places: a release over another piece of text with the same
    // address still counts as a click.
    if (!pressed.isEmpty() && !selection_.hasSelection() && anchorAt(event->position()) == pressed)
        Q_EMIT anchorClicked(QUrl(pressed));
    // Platforms with a separate mouse selection, such as X11, report support for it; elsewhere the
    // clipboard is left alone until copy().
    if (selection_.hasSelection() && QApplication::clipboard()->supportsSelection())
        QApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
}

void QMMailPreviewView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !document_) return QAbstractScrollArea::mouseDoubleClickEvent(event);
    const int at = positionAt(event->position());
    if (at < 0) return;
    selection_ = QTextCursor(document_);
    selection_.setPosition(at);
    selection_.select(QTextCursor::WordUnderCursor);
    // With no pressed link remembered, the release that ends the double click opens nothing, even
    // where no word was under the pointer to select.
    pressedAnchor_.clear();
    viewport()->update();
}

std::pair<int, int> QMMailPreviewView::selection() const {
    if (selection_.isNull()) return {0, 0};
    return {selection_.anchor(), selection_.position()};
}

// Both ends are clamped, so callers may pass any numbers: a document counting 12 characters
// accepts 0 to 11. Clearing focusedLink_ stops Return from opening a link that Tab had selected
// earlier.
void QMMailPreviewView::setSelection(int anchor, int position) {
    if (!document_) return;
    const int last = document_->characterCount() - 1;
    selection_ = QTextCursor(document_);
    selection_.setPosition(std::clamp(anchor, 0, last));
    selection_.setPosition(std::clamp(position, 0, last), QTextCursor::KeepAnchor);
    focusedLink_.clear();
    viewport()->update();
}

void QMMailPreviewView::ensureVisible(int position) {
    if (!document_) return;
    QTextCursor at(document_);
    at.setPosition(std::clamp(position, 0, document_->characterCount() - 1));
    const QRect place = cursorRect(at);
    // A position already in view causes no scrolling. Otherwise its line goes a third of the way
    // down: in a viewport of 600 at scroll 0, a line at 900 sets the bar to 0 + 900 - 200 = 700
    // and then appears at 200.
    if (place.top() < 0 || place.bottom() > viewport()->height())
        verticalScrollBar()->setValue(verticalScrollBar()->value() + place.top() - viewport()->height() / 3);
}

QString QMMailPreviewView::selectedText() const {
    if (!selection_.hasSelection()) return {};
    return selection_.selection().toPlainText();
}

void QMMailPreviewView::selectAll() {
    if (!document_) return;
    selection_ = QTextCursor(document_);
    selection_.select(QTextCursor::Document);
    viewport()->update();
}

void QMMailPreviewView::copy() const {
    if (selection_.hasSelection()) QApplication::clipboard()->setText(selectedText());
}

void QMMailPreviewView::keyPressEvent(QKeyEvent* event) {
    // A click or setSelection() empties focusedLink_, and Return then falls through to the base
    // class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !focusedLink_.isEmpty() &&
        selection_.hasSelection())
        return Q_EMIT anchorClicked(QUrl(focusedLink_));
    if (event == QKeySequence::Copy) return copy();
    if (event == QKeySequence::SelectAll) return selectAll();
    if (event == QKeySequence::MoveToStartOfDocument || event->key() == Qt::Key_Home)
        return verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
    if (event == QKeySequence::MoveToEndOfDocument || event->key() == Qt::Key_End)
        return verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    // The mask leaves Shift out of the test, so Space and Shift+Space page down and up, while
    // Space with Ctrl or Alt goes to the base class.
    if (event->key() == Qt::Key_Space && !(event->modifiers() & ~Qt::ShiftModifier))
        return verticalScrollBar()->triggerAction(event->modifiers() & Qt::ShiftModifier
                                                      ? QAbstractSlider::SliderPageStepSub
                                                      : QAbstractSlider::SliderPageStepAdd);
    QAbstractScrollArea::keyPressEvent(event);
}

void QMMailPreviewView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    const QString link = anchorAt(viewport()->mapFrom(this, event->pos()));
    if (!link.isEmpty())
        connect(menu.addAction(QStringLiteral("Copy Link Location")), &QAction::triggered, this,
                [link] { QApplication::clipboard()->setText(link); });
    auto* copying = menu.addAction(QStringLiteral("Copy"));
    copying->setEnabled(selection_.hasSelection());
    connect(copying, &QAction::triggered, this, [this] { copy(); });
    connect(menu.addAction(QStringLiteral("Select All")), &QAction::triggered, this, [this] { selectAll(); });
    // exec() returns once the menu has closed, so the menu can live on the stack.
    menu.exec(event->globalPos());
}

// Qt calls this for Tab and Shift+Tab. The links are gathered afresh on each call, the neighbour
// of the current one is selected, and true keeps the focus here; when there is no neighbour the
// base class decides where the focus goes.
bool QMMailPreviewView::focusNextPrevChild(bool next) {
    if (!document_) return QAbstractScrollArea::focusNextPrevChild(next);
    // The links of the mail, each a run of pieces with one address, and the
    // one after (or before) the link reached last.
    struct Run {
        int start = 0;
        int end = 0;
        QString href;
    };
    std::vector<Run> runs;
    for (auto block = document_->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const auto fragment = it.fragment();
            const auto format = fragment.charFormat();
            if (!format.isAnchor() || format.anchorHref().isEmpty()) continue;
            const int start = fragment.position();
            const int end = start + fragment.length();
            // A link with a bold word in it is stored as several fragments. Fragments 10 to 14 and
            // 14 to 20 with one address become a single stop, 10 to 20, while the same address
            // further on in the text stays a stop of its own.
            if (!runs.empty() && runs.back().href == format.anchorHref() && runs.back().end == start)
                runs.back().end = end;
            else
                runs.push_back({start, end, format.anchorHref()});
        }
    const bool fromLink = !focusedLink_.isEmpty() && selection_.hasSelection();
    const Run* found = nullptr;
    if (next) {
        // With links at 10 to 20 and 30 to 35, the first Tab searches from 0 and finds 10; the
        // next searches from 20 and finds 30.
        const int after = fromLink ? selection_.selectionEnd() : 0;
        const auto it = std::find_if(runs.begin(), runs.end(), [&](const Run& run) { return run.start >= after; });
        if (it != runs.end()) found = &*it;
    } else {
        // The mirror of the search above: it starts from the end of the document, and from the
        // link at 30 to 35 it looks for one ending at 30 or before, which finds 10 to 20.
        const int before = fromLink ? selection_.selectionStart() : document_->characterCount();
        const auto it = std::find_if(runs.rbegin(), runs.rend(), [&](const Run& run) { return run.end <= before; });
        if (it != runs.rend()) found = &*it;
    }
    if (!found) {
        // Past the last link: on to the next widget.
        focusedLink_.clear();
        // With the selection and the address gone, the next Tab into the view starts at the first
        // link again.
        selection_ = QTextCursor();
        hover(QString());
        viewport()->update();
        return QAbstractScrollArea::focusNextPrevChild(next);
    }
    focusedLink_ = found->href;
    selection_ = QTextCursor(document_);
    selection_.setPosition(found->start);
    selection_.setPosition(found->end, QTextCursor::KeepAnchor);
    // Into view, and told as the pointer's link is.
    ensureVisible(found->start);
    hover(focusedLink_);
    viewport()->update();
    return true;
}

void QMMailPreviewView::scrollToAnchor(const QString& name) {
    if (!document_ || name.isEmpty()) return;
    for (auto block = document_->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const auto format = it.fragment().charFormat();
            // Anchor names mark places to jump to, unlike the addresses of links. The first match
            // in document order wins, and an unknown name leaves the scrolling as it is.
            if (!format.isAnchor() || !format.anchorNames().contains(name)) continue;
            QTextCursor cursor(document_);
            cursor.setPosition(it.fragment().position());
            // cursorRect() measures from the top of the viewport, so the current value is added:
            // at scroll 200, a target 350 down gives 550. Near the end the bar's range limits it.
            verticalScrollBar()->setValue(verticalScrollBar()->value() + cursorRect(cursor).top());
            return;
        }
}

QRect QMMailPreviewView::cursorRect(const QTextCursor& cursor) const {
    if (!document_ || cursor.isNull()) return {};
    const QTextBlock block = cursor.block();
    const QTextLayout* layout = block.layout();
    if (!layout) return {};
    const QRectF blockRect = document_->documentLayout()->blockBoundingRect(block);
    // The block's layout counts from the start of its block: position 130 in a block that begins
    // at 100 is 30 there.
    const int inBlock = cursor.position() - block.position();
    const QTextLine line = layout->lineForTextPosition(inBlock);
    if (!line.isValid()) return {};
    // The line's place is relative to its block, so the block's corner is added, and the scroll
    // values bring the sum into viewport coordinates.
    const QPointF topLeft = blockRect.topLeft() + QPointF(line.cursorToX(inBlock), line.y()) -
                            QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    return QRectF(topLeft, QSizeF(1, line.height())).toAlignedRect();
}
