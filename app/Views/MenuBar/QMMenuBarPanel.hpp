#pragma once

// The window that holds the tray panel. With a tray it is a frameless popup
// shown next to the tray item, closed by a click elsewhere; without one it is
// a small ordinary window opened from the main window's menu.

#include "Views/MenuBar/QMMenuBarView.hpp"

#include <QRect>
#include <QWidget>

class QMMenuBarPanel : public QWidget {
    Q_OBJECT
public:
    QMMenuBarPanel(QMMenuBarView::Context context, bool popup, QWidget* parent = nullptr);

    QMMenuBarView* view() const { return view_; }
    bool isPopup() const { return popup_; }
    // Shows the popup beside `anchor` (the tray item), kept on its screen;
    // an empty anchor places it at the pointer.
    void showNear(const QRect& anchor);
    // Where the panel goes for an anchor on a screen of `available` geometry.
    static QPoint placement(const QRect& anchor, const QSize& size, const QRect& available);

private:
    QMMenuBarView* view_;
    bool popup_;
};
