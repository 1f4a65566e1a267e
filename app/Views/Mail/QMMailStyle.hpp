#pragma once

// The few type and colour rules the mail views share: fonts relative to the
// widget's own, and the secondary and tertiary text colours.

#include <QFont>
#include <QPalette>
#include <QWidget>

namespace qm::mailstyle {

inline QFont sized(const QFont& base, qreal delta, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPointSizeF(qMax(7.0, base.pointSizeF() + delta));
    font.setWeight(weight);
    return font;
}

inline QColor faded(QColor color, float alpha) {
    color.setAlphaF(alpha);
    return color;
}

inline QColor secondary(const QPalette& palette) { return faded(palette.color(QPalette::WindowText), 0.6f); }

inline void tint(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

inline QColor destructive() { return QColor(215, 58, 73); }

}  // namespace qm::mailstyle
