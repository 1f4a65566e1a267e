/*
 * Draws a fixed-size circle whose colour is worked out from the current status at each paint, so a
 * new status needs a repaint and no stored colour.
 */
#include "Views/Widgets/QMStatusDot.hpp"

#include <QPainter>

QMStatusDot::QMStatusDot(QMServerStatus status, int size, QWidget* parent)
    : QWidget(parent), status_(status), size_(size) {
    setObjectName("statusDot");
    setFixedSize(size_, size_);
}

void QMStatusDot::setStatus(QMServerStatus status) {
    // An unchanged status returns early and costs no repaint.
    if (status_ == status) return;
    status_ = status;
    update();
}

QColor QMStatusDot::color(QMServerStatus status, const QPalette& palette) {
    switch (status) {
        case QMServerStatus::starting:
        case QMServerStatus::building:
        case QMServerStatus::stopping: return QColor(255, 204, 0);
        case QMServerStatus::running: return QColor(52, 199, 89);
        case QMServerStatus::error: return QColor(255, 59, 48);
        case QMServerStatus::stopped: break;
    }
    auto secondary = palette.color(QPalette::WindowText);
    // Half-opaque text colour gives a grey that suits light and dark palettes alike.
    secondary.setAlphaF(0.5);
    return secondary;
}

void QMStatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color(status_, palette()));
    p.drawEllipse(QRectF(0, 0, size_, size_));
}
