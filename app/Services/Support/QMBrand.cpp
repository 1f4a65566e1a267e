/*
 * Draws the mark, an open three-point line with one or more dots beneath it, from coordinates on a
 * 100-unit grid. geometry() picks the shape for a variant and drawMark() scales it to the target,
 * leaving the painter's state as it was.
 */
#include "Services/Support/QMBrand.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <array>
#include <vector>

namespace {

struct Dot {
    double y, radius, opacity;
};

struct Geometry {
    double strokeWidth;
    std::array<QPointF, 3> polyline;
    std::vector<Dot> dots;
};

Geometry geometry(QMBrand::MarkVariant variant) {
    switch (variant) {
    case QMBrand::MarkVariant::small:
        return {10, {QPointF(30, 52), QPointF(50, 30), QPointF(70, 52)}, {{65, 5.6, 1.0}, {79, 4.0, 0.7}}};
    case QMBrand::MarkVariant::menuBar:
        return {12, {QPointF(18, 51), QPointF(50, 17), QPointF(82, 51)}, {{78, 11.5, 1.0}}};
    case QMBrand::MarkVariant::standard:
        break;
    }
    return {9, {QPointF(30, 52), QPointF(50, 30), QPointF(70, 52)}, {{64, 5.2, 1.0}, {76, 3.8, 0.7}, {86, 2.5, 0.45}}};
}

}  // namespace

void QMBrand::drawMark(QPainter& painter, const QRectF& rect, const QColor& color, std::optional<QColor> badge,
                       MarkVariant variant) {
    const auto shape = geometry(variant);
    // Width alone sets the scale for both axes; the height of rect is not considered. At 20 wide a
    // unit is 0.2, and the menuBar stroke of 12 becomes 2.4.
    const double unit = rect.width() / 100.0;
    auto point = [&](double x, double y) { return QPointF(rect.left() + x * unit, rect.top() + y * unit); };

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    path.moveTo(point(shape.polyline[0].x(), shape.polyline[0].y()));
    for (std::size_t i = 1; i < shape.polyline.size(); ++i) path.lineTo(point(shape.polyline[i].x(), shape.polyline[i].y()));
    QPen pen(color, shape.strokeWidth * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);

    painter.setPen(Qt::NoPen);
    for (std::size_t i = 0; i < shape.dots.size(); ++i) {
        const auto& dot = shape.dots[i];
        QColor fill = color;
        // A badge recolours only the first dot and keeps its own alpha. The other dots fade
        // relative to the given colour: alpha 0.5 with opacity 0.7 gives 0.35.
        if (i == 0 && badge) {
            fill = *badge;
        } else {
            fill.setAlphaF(color.alphaF() * dot.opacity);
        }
        painter.setBrush(fill);
        painter.drawEllipse(point(50, dot.y), dot.radius * unit, dot.radius * unit);
    }
    painter.restore();
}
