/*
 * Paints a square logo from vector shapes laid out on a grid of 48 by 48 units and scaled to the
 * side asked for. The widget fixes its own size when it is built; its paint handler centres the
 * mark, chooses the detail level and the dark or light tile, and hands both to the static drawing
 * routine. That routine works from its arguments alone and restores the painter when done.
 */
#include "Views/Publish/QMNimbrostMark.hpp"

#include <QPainter>
#include <QPainterPath>

QMNimbrostMark::QMNimbrostMark(qreal size, QWidget* parent) : QWidget(parent), size_(size) {
    setObjectName("nimbrostMark");
    // Rounded up so a fractional size is not cut off: 22.5 gives a square of 23.
    const int side = qCeil(size);
    setFixedSize(side, side);
    setAccessibleName("Nimbrost");
    setAttribute(Qt::WA_TranslucentBackground);
}

QSize QMNimbrostMark::sizeHint() const { return {qCeil(size_), qCeil(size_)}; }

QMNimbrostMark::Detail QMNimbrostMark::detail(qreal size) {
    if (size < 24) return Detail::tiny;
    if (size <= 32) return Detail::small;
    return Detail::full;
}

void QMNimbrostMark::draw(QPainter& painter, qreal size, Detail detail, bool dark) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Everything below is in grid units. A side of 24 gives a scale of 0.5, so a stroke of width 4
    // comes out 2 wide.
    const qreal unit = size / 48.0;
    painter.scale(unit, unit);

    QPainterPath tile;
    // The outline is centred on its path, so the inset of half a unit keeps its outer edge at 0
    // and 48 instead of half outside the square.
    if (dark)
        tile.addRoundedRect(QRectF(0.5, 0.5, 47, 47), 10.5, 10.5);
    else
        tile.addRoundedRect(QRectF(0, 0, 48, 48), 11, 11);
    painter.fillPath(tile, graphite());
    if (dark) painter.strokePath(tile, QPen(edge(), 1));

    auto stroke = [&](const QColor& color, qreal width) {
        QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        pen.setMiterLimit(10);
        return pen;
    };
    auto chevron = [](qreal x0, qreal y0, qreal x1, qreal y1, qreal x2, qreal y2) {
        QPainterPath path;
        path.moveTo(x0, y0);
        path.lineTo(x1, y1);
        path.lineTo(x2, y2);
        return path;
    };

    if (detail == Detail::tiny) {
        painter.strokePath(chevron(16, 18, 24, 32, 32, 18), stroke(teal(), 6));
    } else {
        const bool full = detail == Detail::full;
        QPainterPath ring;
        ring.addEllipse(QRectF(11, 11, 26, 26));
        painter.strokePath(ring, stroke(teal(), full ? 2.5 : 3.2));
        painter.strokePath(chevron(18, 20, 24, 30, 30, 20), stroke(Qt::white, full ? 3 : 4));
        if (full) {
            QPainterPath dots;
            for (qreal x : {10.9, 33.9})
                for (qreal y : {10.9, 33.9}) dots.addEllipse(QRectF(x, y, 3.2, 3.2));
            QColor fill = teal();
            fill.setAlphaF(0.7);
            painter.fillPath(dots, fill);
        }
    }
    painter.restore();
}

void QMNimbrostMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const qreal side = qMin(width(), height());
    painter.translate((width() - side) / 2.0, (height() - side) / 2.0);
    // The palette's window colour decides, so the mark follows the widget's own palette.
    const bool dark = palette().color(QPalette::Window).lightnessF() < 0.5;
    draw(painter, side, detail(size_), dark);
}
