/*
 * Paints and handles the rows of the sidebar: a tree whose rows are drawn by a delegate, and the
 * button rows that stand apart from it. The delegate reads what it needs through the roles of
 * QMSidebarModel and keeps no row data, so a change in the model shows at the next paint. Geometry
 * helpers are shared between painting, clicks and tooltips, so that what is drawn and what reacts
 * stay in the same place. The tree adds what the stock view lacks for group rows: a press
 * remembers the group, and a later move past the drag distance starts its drag. Fonts and tinted
 * marks are kept in function statics without locking, so this code belongs on the GUI thread.
 */
#include "Views/Sidebar/QMSidebarWidgets.hpp"

#include "Models/QMServer.hpp"
#include "Services/Support/QMBrand.hpp"
#include "ViewModels/Sidebar/QMSidebarModel.hpp"
#include "Views/Widgets/QMStatusDot.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QApplication>
#include <QDrag>
#include <QHash>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace {

// Judges by the window background's lightness, which runs from 0 to 255, so the answer follows the
// palette handed in and not a global setting.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor secondary(const QPalette& palette) {
    auto c = palette.color(QPalette::Text);
    c.setAlphaF(0.6);
    return c;
}

// Width of one badge column; the 12 pixel symbol is centred in it.
constexpr int badgeWidth = 14;

// The brand mark at row size, drawn once per colour (kept to the end, like
// the symbol cache: no pixmap is freed after the application has gone).
QPixmap mark(const QColor& tint, int size, qreal ratio) {
    // The key holds everything that changes the pixels: colour with alpha, size and device ratio.
    // Anything new that affects the drawing has to join the key, or a stale mark is returned.
    static auto& cache = *new QHash<QString, QPixmap>();
    const auto key = QString::number(tint.rgba(), 16) + QLatin1Char('|') + QString::number(size) + QLatin1Char('|') +
                     QString::number(ratio);
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    // The pixmap is allocated in device pixels but drawn in logical ones: size 16 at ratio 2 gives
    // 32 by 32 pixels, while the painter still works in a 16 by 16 square.
    QPixmap out(QSize(size, size) * ratio);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QMBrand::drawMark(painter, QRectF(0, 0, size, size), tint, std::nullopt, QMBrand::MarkVariant::menuBar);
    // The painter is closed before the pixmap is copied into the cache, since a pixmap should not
    // be shared while it is being painted on.
    painter.end();
    cache.insert(key, out);
    return out;
}

// The row fonts, made from the view's font once.
struct RowFonts {
    QFont base, name, small, count;
};
// Holds one set of fonts and rebuilds it when the base font differs from the last one. The
// reference points at that single set, so a call with another font changes what earlier callers
// still hold; within one paint the same option font is used throughout. The scaling works on point
// sizes, so the base font has to be set in points, not pixels.
const RowFonts& rowFonts(const QFont& base) {
    static RowFonts fonts;
    static bool made = false;
    if (!made || fonts.base != base) {
        fonts.base = base;
        fonts.name = base;
        fonts.name.setWeight(QFont::Medium);
        fonts.small = base;
        fonts.small.setPointSizeF(base.pointSizeF() * 0.85);
        fonts.small.setFamily(QStringLiteral("monospace"));
        fonts.small.setStyleHint(QFont::Monospace);
        fonts.count = base;
        fonts.count.setPointSizeF(base.pointSizeF() * 0.85);
        made = true;
    }
    return fonts;
}

// The trailing badge columns of a project row (update, favourite), right to left.
struct Badges {
    // A rectangle left at its default is invalid and contains no point, which stands for a column
    // that is not reserved.
    QRect update, favorite;
};

// The "any" roles decide whether a column is reserved, while the row's own roles decide whether
// its symbol is drawn. With row.right() at 299, the favourite column covers 280 to 293 and the
// update column 258 to 271, leaving 8 pixels between them. Without a favourite column, the update
// column moves to 280.
Badges badgeRects(const QRect& row, const QModelIndex& index) {
    Badges b;
    int right = row.right() - 6;
    if (index.data(QMSidebarModel::anyFavoritesRole).toBool()) {
        // QRect::right() is the last pixel inside, hence the + 1 to get a left edge from it.
        b.favorite = QRect(right - badgeWidth + 1, row.top(), badgeWidth, row.height());
        right -= badgeWidth + 8;
    }
    if (index.data(QMSidebarModel::anyUpdatesRole).toBool())
        b.update = QRect(right - badgeWidth + 1, row.top(), badgeWidth, row.height());
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------

QMSidebarTree::QMSidebarTree(QWidget* parent) : QTreeView(parent) {
    setHeaderHidden(true);
    // The branch decoration and indentation of the view are turned off because the delegate draws
    // the chevron itself and shifts project rows by the model's indent role.
    setRootIsDecorated(false);
    setIndentation(0);
    // Group rows have one line and project rows two, so the view must ask for each row's height.
    setUniformRowHeights(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    // Drops are meant to land between or on rows without overwriting the data of existing ones.
    setDragDropOverwriteMode(false);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

void QMSidebarTree::mousePressEvent(QMouseEvent* event) {
    // Each press forgets the previous group first, so a press on a project or on empty space
    // cannot later drag a group pressed earlier. The index is persistent because the model may
    // change between press and move.
    pressedGroup_ = QPersistentModelIndex();
    auto index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() && index.data(QMSidebarModel::isGroupRole).toBool()) {
        pressedGroup_ = index;
        pressedAt_ = event->position().toPoint();
    }
    QTreeView::mousePressEvent(event);
}

QItemSelectionModel::SelectionFlags QMSidebarTree::selectionCommand(const QModelIndex& index,
                                                                   const QEvent* event) const {
    // Group rows carry no selection: pressing one must not clear the selected
    // projects either.
    if (index.isValid() && index.data(QMSidebarModel::isGroupRole).toBool()) return QItemSelectionModel::NoUpdate;
    return QTreeView::selectionCommand(index, event);
}

void QMSidebarTree::mouseMoveEvent(QMouseEvent* event) {
    // A group row carries no selection, so the list would not drag it: the
    // drag of a group starts here.
    if (pressedGroup_.isValid() && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - pressedAt_).manhattanLength() >= QApplication::startDragDistance()) {
        // The remembered group is copied and cleared before the drag, because exec() runs its own
        // event loop until the drop and a further move must not start a second drag.
        QModelIndex index = pressedGroup_;
        pressedGroup_ = QPersistentModelIndex();
        auto* drag = new QDrag(this);
        drag->setMimeData(model()->mimeData({index}));
        drag->exec(Qt::MoveAction, Qt::MoveAction);
        // The base handler is skipped for this move, so the view does not begin a selection or a
        // drag of its own on top.
        return;
    }
    QTreeView::mouseMoveEvent(event);
}

// ---------------------------------------------------------------------------

QMSidebarDelegate::QMSidebarDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// The hit area is 12 pixels wide and as high as the row. Painting, clicking and the tooltip all
// use it, so a change here moves all three together.
QRect QMSidebarDelegate::chevronRect(const QRect& row) { return QRect(row.left() + 6, row.top(), 12, row.height()); }

QSize QMSidebarDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QFontMetrics metrics(option.font);
    if (index.data(QMSidebarModel::isGroupRole).toBool()) return {200, metrics.height() + 10};
    // Name line, 2 pixels between the lines, detail line and 8 pixels of padding. paint() places
    // its lines with the same 2 pixel gap, so the two have to change together.
    return {200, metrics.height() + QFontMetrics(rowFonts(option.font).small).height() + 2 + 8};
}

void QMSidebarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // Text and icon are emptied because this delegate draws both itself; the option then serves
    // only for the style's background panel.
    opt.text.clear();
    opt.icon = {};
    const bool selected = option.state & QStyle::State_Selected;
    const auto* style = opt.widget ? opt.widget->style() : QApplication::style();
    if (selected) {
        // The brand colour behind a selected row, as the destination rows have it.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(option.rect.adjusted(4, 1, -4, -1)), 6, 6);
        painter->fillPath(path, QMBrand::ember());
        painter->restore();
    } else {
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, opt.widget);
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const auto& palette = option.palette;
    const QRect rect = option.rect;

    if (index.data(QMSidebarModel::isGroupRole).toBool()) {
        const bool expanded = index.data(QMSidebarModel::expandedRole).toBool();
        const auto ink = secondary(palette);
        // The chevron, turned down while the group is open.
        const QRect chevron = chevronRect(rect);
        painter->save();
        // The origin moves to the chevron's centre first, so the points are given around zero and
        // the quarter turn pivots in place.
        painter->translate(QRectF(chevron).center());
        if (expanded) painter->rotate(90);
        painter->setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->drawPolyline(QPolygonF({QPointF(-2, -4), QPointF(2, 0), QPointF(-2, 4)}));
        painter->restore();
        int x = chevron.right() + 6;
        const int iconSize = 14;
        painter->drawPixmap(QRect(x, rect.center().y() - iconSize / 2, iconSize, iconSize),
                            qm::symbols::pixmap(expanded ? QStringLiteral("folder") : QStringLiteral("folder.fill"),
                                                ink, iconSize, painter->device()->devicePixelRatioF()));
        x += iconSize + 6;
        // The project count, right-aligned.
        const QFont& countFont = rowFonts(option.font).count;
        const auto count = QString::number(index.data(QMSidebarModel::countRole).toInt());
        const int countWidth = QFontMetrics(countFont).horizontalAdvance(count);
        auto tertiary = palette.color(QPalette::Text);
        tertiary.setAlphaF(0.4);
        painter->setFont(countFont);
        painter->setPen(tertiary);
        painter->drawText(QRect(rect.right() - 8 - countWidth, rect.top(), countWidth, rect.height()),
                          Qt::AlignRight | Qt::AlignVCenter, count);
        const QFont& nameFont = rowFonts(option.font).name;
        painter->setFont(nameFont);
        painter->setPen(ink);
        // The name gets what lies between the icon and the count, less 4 pixels. For a row from 0
        // to 299 and a count 14 wide, x is 43 and the width 230, so the name ends at 273 and the
        // count starts at 277.
        const QRect nameRect(x, rect.top(), rect.right() - 8 - countWidth - 4 - x, rect.height());
        painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(nameFont).elidedText(index.data().toString(), Qt::ElideRight, nameRect.width()));
        painter->restore();
        return;
    }

    const QColor tint = selected ? QColor(Qt::white) : QMBrand::emberText(isDark(palette));
    const QColor text = selected ? QColor(Qt::white) : palette.color(QPalette::Text);
    QColor detail = selected ? QColor(255, 255, 255, 210) : secondary(palette);
    // The indent role is added as pixels, since the view itself does not indent.
    int x = rect.left() + 8 + index.data(QMSidebarModel::indentRole).toInt();
    // The brand mark.
    const int markSize = 16;
    painter->drawPixmap(QPoint(x, rect.center().y() - markSize / 2),
                        mark(tint, markSize, painter->device()->devicePixelRatioF()));
    x += markSize + 8;
    const auto badges = badgeRects(rect, index);
    int right = rect.right() - 6;
    // The update column lies left of the favourite one, so it is tested first and sets the limit
    // for both text lines. With both columns on a row ending at 299, the text stops at 254; with
    // neither, at 293.
    if (badges.update.isValid()) right = badges.update.left() - 4;
    else if (badges.favorite.isValid()) right = badges.favorite.left() - 4;
    const auto& fonts = rowFonts(option.font);
    const QFont& nameFont = fonts.name;
    const QFont& small = fonts.small;
    const QFontMetrics nameMetrics(nameFont), smallMetrics(small);
    // Centres the block of two lines with its gap. With heights of 17 and 14 in a row of 41, the
    // name starts 4 pixels below the top.
    const int top = rect.top() + (rect.height() - nameMetrics.height() - 2 - smallMetrics.height()) / 2;
    painter->setFont(nameFont);
    painter->setPen(text);
    const QRect nameRect(x, top, right - x, nameMetrics.height());
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(index.data().toString(), Qt::ElideRight, nameRect.width()));
    // The status line: the dot (invisible while stopped) and the text.
    const auto status = static_cast<QMServerStatus>(index.data(QMSidebarModel::statusRole).toInt());
    const int lineTop = top + nameMetrics.height() + 2;
    if (status != QMServerStatus::stopped) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(selected && status == QMServerStatus::stopped ? QColor(Qt::white)
                                                                        : QMStatusDot::color(status, palette));
        painter->drawEllipse(QRectF(x, lineTop + smallMetrics.height() / 2.0 - 3, 6, 6));
    }
    painter->setFont(small);
    painter->setPen(detail);
    // The text starts 11 pixels in, 6 for the dot and 5 for the gap, whether or not a dot is
    // drawn, so it does not shift when the status changes.
    const QRect lineRect(x + 6 + 5, lineTop, right - x - 11, smallMetrics.height());
    painter->drawText(lineRect, Qt::AlignLeft | Qt::AlignVCenter,
                      smallMetrics.elidedText(index.data(QMSidebarModel::statusTextRole).toString(), Qt::ElideRight,
                                              lineRect.width()));
    // The badges; a hidden one keeps its column.
    const qreal ratio = painter->device()->devicePixelRatioF();
    auto drawBadge = [&](const QRect& where, const char* symbol) {
        const int size = 12;
        painter->drawPixmap(QRect(where.center().x() - size / 2, where.center().y() - size / 2, size, size),
                            qm::symbols::pixmap(QString::fromLatin1(symbol), tint, size, ratio));
    };
    // The symbol needs both the reserved column and the row's own flag. The column alone already
    // shortened the text, which keeps the rows aligned.
    if (badges.update.isValid() && index.data(QMSidebarModel::hasUpdatesRole).toBool())
        drawBadge(badges.update, "arrow.up.circle.fill");
    if (badges.favorite.isValid() && index.data(QMSidebarModel::favoriteRole).toBool())
        drawBadge(badges.favorite, "star.fill");
    painter->restore();
}

bool QMSidebarDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
    // Toggles on the release of the left button over the chevron and reports the event as handled.
    // Without a callback, or elsewhere in the row, the event goes on to the base class.
    if (event->type() == QEvent::MouseButtonRelease && index.data(QMSidebarModel::isGroupRole).toBool()) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && chevronRect(option.rect).contains(mouse->position().toPoint()) &&
            onToggleGroup) {
            onToggleGroup(index);
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

// Picks the text by the area under the pointer. Over a reserved badge column whose symbol is not
// shown, and on a group row beside the chevron, the text stays empty.
bool QMSidebarDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
    if (!event || !index.isValid()) return false;
    QString help;
    const auto at = event->pos();
    if (index.data(QMSidebarModel::isGroupRole).toBool()) {
        if (chevronRect(option.rect).contains(at))
            help = index.data(QMSidebarModel::expandedRole).toBool() ? QStringLiteral("Collapse group")
                                                                     : QStringLiteral("Expand group");
    } else {
        const auto badges = badgeRects(option.rect, index);
        if (badges.update.contains(at)) {
            if (index.data(QMSidebarModel::hasUpdatesRole).toBool())
                help = QStringLiteral("Dependency updates are available.");
        } else if (badges.favorite.contains(at)) {
            if (index.data(QMSidebarModel::favoriteRole).toBool()) help = QStringLiteral("Favorite");
        } else {
            help = index.data(Qt::ToolTipRole).toString();
        }
    }
    // An empty text hides a tooltip left from another area, and true is returned so that no
    // default tooltip takes its place.
    if (help.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(event->globalPos(), help, view);
    return true;
}

// ---------------------------------------------------------------------------

QMDestinationRow::QMDestinationRow(QMSidebarSelection selection, const QString& title, const QString& symbol,
                                   QWidget* parent)
    : QAbstractButton(parent), selection_(selection), symbol_(symbol) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Repaints only on a real change, so callers may set the same state repeatedly at no cost.
void QMDestinationRow::setHighlighted(bool highlighted) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    update();
}

// Stores the count as given; painting shows a capsule from 1 upwards, so zero or a negative count
// means no badge.
void QMDestinationRow::setBadge(int count) {
    if (badge_ == count) return;
    badge_ = count;
    update();
}

// The 12 is the padding of 6 above and below the content, the 2 the outer margin of 1 on each
// side. paintEvent() takes the same amounts off again: a font height of 17 gives a row of 31, a
// frame of 29 and a content area of 17.
QSize QMDestinationRow::sizeHint() const { return {180, fontMetrics().height() + 12 + 2}; }

void QMDestinationRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // 8 points either side and 1 point above and below, around the button.
    const QRectF frame = QRectF(rect()).adjusted(8, 1, -8, -1);
    // The highlight wins over the hover tint, so a chosen row looks the same under the pointer.
    if (highlighted_) {
        QPainterPath path;
        path.addRoundedRect(frame, 6, 6);
        painter.fillPath(path, QMBrand::ember());
    } else if (underMouse()) {
        QPainterPath path;
        path.addRoundedRect(frame, 6, 6);
        auto hover = palette().color(QPalette::Text);
        hover.setAlphaF(0.06);
        painter.fillPath(path, hover);
    }
    const QColor ink = highlighted_ ? QColor(Qt::white) : palette().color(QPalette::Text);
    const QRectF content = frame.adjusted(8, 6, -8, -6);
    const int iconSize = 16;
    const QRectF iconFrame(content.left(), content.top(), 20, content.height());
    painter.drawPixmap(QRectF(iconFrame.center().x() - iconSize / 2.0, iconFrame.center().y() - iconSize / 2.0,
                              iconSize, iconSize)
                           .toRect(),
                       qm::symbols::pixmap(symbol_, ink, iconSize, devicePixelRatioF()));
    // The right limit of the title; a capsule moves it to 6 pixels left of itself.
    qreal right = content.right();
    if (badge_ >= 1) {
        // A local copy is made smaller, leaving the widget's own font as it was. It hides the
        // font() method within this block, hence the explicit this.
        QFont font = this->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        font.setWeight(QFont::DemiBold);
        const QFontMetrics metrics(font);
        const auto text = QString::number(badge_);
        // 14 pixels are added for the rounded ends, 7 on each side. A digit 8 pixels wide gives a
        // capsule of 22, which with a content edge at 164 spans 142 to 164 and ends the title at
        // 136.
        const qreal w = metrics.horizontalAdvance(text) + 14, h = metrics.height() + 2;
        const QRectF capsule(right - w, content.center().y() - h / 2, w, h);
        QPainterPath path;
        path.addRoundedRect(capsule, h / 2, h / 2);
        QColor fill = highlighted_ ? QColor(255, 255, 255) : palette().color(QPalette::Text);
        fill.setAlphaF(highlighted_ ? 0.25 : 0.12);
        painter.fillPath(path, fill);
        painter.setFont(font);
        painter.setPen(highlighted_ ? QColor(Qt::white) : secondary(palette()));
        painter.drawText(capsule, Qt::AlignCenter, text);
        right = capsule.left() - 6;
    }
    // The capsule may have left its smaller font and paler pen in the painter, so both are set
    // again for the title.
    painter.setFont(font());
    painter.setPen(ink);
    const QRectF titleRect(iconFrame.right() + 6, content.top(), right - iconFrame.right() - 6, content.height());
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter, text());
}
