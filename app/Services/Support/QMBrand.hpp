#pragma once

// The brand: its colours and the mark (a chevron over a column of dots),
// drawn with QPainter on a 100-unit grid whose y runs down from the top edge.

#include <QColor>
#include <QRectF>

#include <optional>

class QPainter;

struct QMBrand {
    static QColor ember() { return QColor(194, 65, 12); }
    // The text colour of the brand on a dark or a light background.
    static QColor emberText(bool dark) { return dark ? QColor(255, 122, 77) : ember(); }
    static QColor emberTint() { return QColor(253, 235, 228); }
    static QColor emberTintDark() { return QColor(58, 29, 18); }
    static QColor markEmber() { return QColor(255, 90, 38); }

    enum class MarkVariant { standard, small, menuBar };

    // Draws the mark into `rect`; the first dot takes `badge` when given.
    static void drawMark(QPainter& painter, const QRectF& rect, const QColor& color, std::optional<QColor> badge,
                         MarkVariant variant);
};
