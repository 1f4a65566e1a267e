/*
 * Wraps one QMMenuBarView in a top-level window and works out where that window goes. showNear()
 * needs its order: the view is rebuilt and the window sized first, because placement() computes
 * the position from the final size.
 */
#include "Views/MenuBar/QMMenuBarPanel.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

QMMenuBarPanel::QMMenuBarPanel(QMMenuBarView::Context context, bool popup, QWidget* parent)
    : QWidget(parent, popup ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window), popup_(popup) {
    setObjectName(QStringLiteral("menuBarPanel"));
    setWindowTitle(QStringLiteral("Quillmere"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window follows the size hint of its content, so it grows and shrinks when the view
    // rebuilds itself with more or fewer rows.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view_ = new QMMenuBarView(std::move(context), this);
    layout->addWidget(view_);
    setAutoFillBackground(true);
}

QPoint QMMenuBarPanel::placement(const QRect& anchor, const QSize& size, const QRect& available) {
    QPoint at;
    if (anchor.isEmpty()) {
        at = anchor.topLeft();
    } else if (anchor.center().y() < available.center().y()) {
        // A tray along the top edge: below the item.
        at = QPoint(anchor.center().x() - size.width() / 2, anchor.bottom() + 4);
    } else {
        at = QPoint(anchor.center().x() - size.width() / 2, anchor.top() - size.height() - 4);
    }
    // With a screen of 1920 by 1080 at the origin and a panel 320 wide, x is held between 0 and
    // 1919 - 320 + 1 = 1600. The inner std::max keeps the upper bound from falling below the lower
    // one, which std::clamp does not allow; a panel larger than the screen is thus pinned to its
    // left or top edge.
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - size.width() + 1)));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() - size.height() + 1)));
    return at;
}

void QMMenuBarPanel::showNear(const QRect& anchor) {
    view_->rebuild();
    adjustSize();
    const QRect target = anchor.isEmpty() ? QRect(QCursor::pos(), QSize()) : anchor;
    // No screen contains a point in a gap between monitors, hence the fallback to the primary
    // screen and then to a fixed rectangle.
    auto* screen = QGuiApplication::screenAt(target.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    move(placement(target, size(), available));
    show();
    raise();
    activateWindow();
}
