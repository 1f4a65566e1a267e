/*
 * Shows package rows through three parts: a model that holds them, a delegate that paints them and
 * a list view that sizes itself to them. New rows go to the model first, and the view then derives
 * its height from the row count and the delegate's cached row height. The delegate's fonts, arrow
 * pixmap and height come from refresh(), which has to run before the first height is computed and
 * again after a font, palette or style change. Painting reads the row structs straight from the
 * model, while tooltips, accessible text and copying use the row's one-line text.
 */
#include "Views/Overview/QMPackageList.hpp"

#include "Models/Text/QMOutsideText.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>

namespace style = qm::hostingStyle;

namespace {

// Used twice: as the extra height of a row beyond its font, and as the gap between the name and
// the first part.
constexpr int rowSpacing = 8;
constexpr int partSpacing = 6;

// A font set in pixels reports a point size of -1, so it gets 8 points instead of a scaled size. A
// 10 point base gives 7.8.
QFont caption2(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.78 : 8);
    return font;
}

}  // namespace

// An arrow part yields the arrow character whatever its own text holds. The name "vapor" with the
// parts 4.1.0, arrow and 4.2.0 gives "vapor 4.1.0 → 4.2.0"; with an empty name the line starts
// without a space.
QString QMPackageListRow::text() const {
    QString line = name;
    for (const auto& part : parts)
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) +
                (part.tone == Tone::arrow ? QStringLiteral("\u2192") : part.text);
    return line;
}

// ---------------------------------------------------------------------------
// Model

void QMPackageListModel::setRows(std::vector<QMPackageListRow> rows) {
    // A reset makes an attached view drop its selection, so equal rows must return before it
    // begins.
    if (rows == rows_) return;
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int QMPackageListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant QMPackageListModel::data(const QModelIndex& index, int role) const {
    // row() indexes the vector unchecked, so a row past the end has to be turned away here.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& row = this->row(index.row());
    switch (role) {
        case Qt::DisplayRole: return row.name;
        case Qt::AccessibleTextRole: return row.text();
        // Package names and versions come from the project: the tooltip shows them as text.
        case Qt::ToolTipRole: return qm::outside::rich(row.text());
        case identityRole: return row.identity;
        default: return {};
    }
}

// ---------------------------------------------------------------------------
// Delegate: the name on the left, the parts on the right, as the form's
// labelled rows lay them out.

class QMPackageListDelegate : public QStyledItemDelegate {
public:
    QMPackageListDelegate(QMPackageList* list, const QMPackageListModel& model)
        : QStyledItemDelegate(list), list_(list), model_(model) {}

    // The fonts and colours follow the list's font and palette.
    void refresh() {
        // Order matters: the fixed font takes the list's point size before its struck-out copy is
        // made, so both have the same size. A list font set in pixels has no point size to pass
        // on, and the fixed font then keeps its own.
        plain_ = list_->font();
        mono_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        if (plain_.pointSizeF() > 0) mono_.setPointSizeF(plain_.pointSizeF());
        struck_ = mono_;
        struck_.setStrikeOut(true);
        plainStruck_ = plain_;
        plainStruck_.setStrikeOut(true);
        note_ = style::caption(plain_);
        arrowSide_ = QFontMetrics(caption2(plain_)).height();
        // The tint and the pixel ratio are baked into the pixmap, which is why a palette change
        // needs a new one.
        arrow_ = qm::symbols::pixmap(QStringLiteral("arrow.right"), style::tertiary(list_), arrowSide_,
                                     list_->devicePixelRatioF());
        // The taller font decides, so neither is cut: heights of 15 and 17 give a row of 17 + 8 =
        // 25.
        height_ = std::max(QFontMetrics(plain_).height(), QFontMetrics(mono_).height()) + rowSpacing;
    }

    int rowHeight() const { return height_; }

    // The width is nominal, since a list that doesn't wrap stretches its rows to the viewport. A
    // long name therefore never widens the list; paint() elides it.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {1, height_}; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (!index.isValid() || index.row() >= model_.rowCount()) return;
        const auto& row = model_.row(index.row());
        QStyleOptionViewItem panel = option;
        initStyleOption(&panel, index);
        // The style draws only the item's background and selection; the name and the parts are
        // painted by hand below.
        panel.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

        const bool selected = option.state & QStyle::State_Selected;
        const QRect area = option.rect.adjusted(2, 0, -2, 0);
        painter->save();
        // The parts, right-aligned, measured first.
        int partsWidth = 0;
        // The widths are kept because the starting point depends on their sum, and the drawing
        // loop must advance by the same numbers.
        std::vector<int> widths;
        widths.reserve(row.parts.size());
        for (const auto& part : row.parts) {
            const int width = part.tone == QMPackageListRow::Tone::arrow
                                  ? arrowSide_
                                  : QFontMetrics(fontOf(part)).horizontalAdvance(part.text);
            widths.push_back(width);
            partsWidth += width;
        }
        // The check keeps size() - 1 from wrapping around on a row without parts.
        if (!row.parts.empty()) partsWidth += partSpacing * static_cast<int>(row.parts.size() - 1);
        // QRect::right() is one less than the true edge, hence the + 1. In a row 300 wide the edge
        // is 298; parts of 40, 16 and 40 with two gaps of 6 take 108, so they start at 190, 236
        // and 258.
        int x = area.right() + 1 - partsWidth;
        for (std::size_t i = 0; i < row.parts.size(); ++i) {
            const auto& part = row.parts[i];
            const QRect box(x, area.top(), widths[i], area.height());
            if (part.tone == QMPackageListRow::Tone::arrow) {
                const QPoint at(box.left(), box.top() + (box.height() - arrowSide_) / 2);
                painter->drawPixmap(at, arrow_);
            } else {
                painter->setFont(fontOf(part));
                // A selected row overrides the tone of its texts; the arrow keeps the tint of its
                // pixmap.
                painter->setPen(selected ? option.palette.color(QPalette::HighlightedText) : colourOf(part));
                painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, part.text);
            }
            x += widths[i] + partSpacing;
        }
        // The name in what is left, cut at its end when it does not fit.
        const int nameRight = area.right() + 1 - partsWidth - (row.parts.empty() ? 0 : rowSpacing);
        // Parts wider than the row would make this width negative, so it stops at 0. The parts
        // have priority over the name.
        const QRect nameBox(area.left(), area.top(), std::max(0, nameRight - area.left()), area.height());
        painter->setFont(plain_);
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::WindowText));
        const QString name = QFontMetrics(plain_).elidedText(row.name, Qt::ElideRight, nameBox.width());
        painter->drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);
        painter->restore();
    }

private:
    // Measuring and drawing both pick the font here, which keeps the boxes as wide as their text.
    // The note tone is tested first, so it ignores the monospaced and struck-out flags.
    const QFont& fontOf(const QMPackageListRow::Part& part) const {
        if (part.tone == QMPackageListRow::Tone::note) return note_;
        if (part.monospaced) return part.struckOut ? struck_ : mono_;
        return part.struckOut ? plainStruck_ : plain_;
    }
    QColor colourOf(const QMPackageListRow::Part& part) const {
        switch (part.tone) {
            case QMPackageListRow::Tone::update: return style::emberText(list_);
            case QMPackageListRow::Tone::note:
            case QMPackageListRow::Tone::arrow: return style::tertiary(list_);
            case QMPackageListRow::Tone::value: break;
        }
        return style::secondary(list_);
    }

    QMPackageList* list_;
    const QMPackageListModel& model_;
    QFont plain_, mono_, struck_, plainStruck_, note_;
    QPixmap arrow_;
    int arrowSide_ = 0;
    int height_ = 0;
};

// ---------------------------------------------------------------------------
// View

QMPackageList::QMPackageList(const QString& name, QWidget* parent) : QListView(parent) {
    setObjectName(name);
    delegate_ = new QMPackageListDelegate(this, model_);
    // The row height is 0 until this runs, and fitHeight() at the end of the constructor
    // multiplies by it.
    delegate_->refresh();
    setModel(&model_);
    setItemDelegate(delegate_);
    // Holds because sizeHint() gives every row the same height; the view can then measure one row
    // instead of thousands.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // The form's background shows through, as behind its other rows.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fitHeight();
}

void QMPackageList::setRows(std::vector<QMPackageListRow> rows) {
    model_.setRows(std::move(rows));
    fitHeight();
}

int QMPackageList::rowHeight() const { return delegate_->rowHeight(); }

QString QMPackageList::selectedText() const {
    // The selection model lists rows by selection range, not by position, so they are sorted to
    // copy in list order.
    auto selected = selectionModel()->selectedRows();
    std::sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) { return a.row() < b.row(); });
    QStringList lines;
    for (const auto& index : selected) lines << model_.row(index.row()).text();
    return lines.join(QLatin1Char('\n'));
}

void QMPackageList::keyPressEvent(QKeyEvent* event) {
    // Handled before the base class, which would copy just the current item's display text, the
    // name. With nothing selected the key is still consumed, but the clipboard keeps its content.
    if (event == QKeySequence::Copy) {
        if (const auto text = selectedText(); !text.isEmpty()) QApplication::clipboard()->setText(text);
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void QMPackageList::changeEvent(QEvent* event) {
    QListView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::StyleChange) {
        // The metrics must be renewed before the height that is built from them; the view then has
        // to lay out again because it remembers the old row sizes.
        delegate_->refresh();
        fitHeight();
        scheduleDelayedItemsLayout();
    }
}

void QMPackageList::fitHeight() {
    // With rows of 25 and no frame, 3 rows give 75, 40 rows stop at 12 * 25 = 300, and an empty
    // list shrinks to 0.
    const int shown = std::min(model_.rowCount(), visibleRows);
    setFixedHeight(shown * delegate_->rowHeight() + 2 * frameWidth());
}
