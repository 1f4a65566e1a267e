/*
 * Builds and empties rows made of plain child widgets, with text colours set through palettes. The
 * row from dotText owns its dot and label, so deleting the row deletes both. Rows put in a layout
 * are taken out again by clear, which works down through nested layouts.
 */
#include "Views/Widgets/QMFormRows.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>

QMFilledDot::QMFilledDot(QColor color, QWidget* parent, int size) : QWidget(parent), color_(color), size_(size) {
    setFixedSize(size, size);
}

void QMFilledDot::setColor(const QColor& color) {
    // An unchanged colour costs no repaint, so callers may set it on every refresh.
    if (color == color_) return;
    color_ = color;
    update();
}

void QMFilledDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(rect());
}

namespace qm::formRows {

QWidget* dotText(const QColor& dot, const QString& text, const QColor& textColor, const QString& name,
                 QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* circle = new QMFilledDot(dot, row);
    circle->setObjectName(name + QStringLiteral("Dot"));
    layout->addWidget(circle, 0, Qt::AlignVCenter);
    auto* label = qm::outside::label(text, row);
    label->setObjectName(name + QStringLiteral("Text"));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, textColor);
    label->setPalette(palette);
    layout->addWidget(label);
    layout->addStretch(1);
    return row;
}

QProgressBar* spinner(QWidget* parent, const QString& name) {
    auto* bar = new QProgressBar(parent);
    if (!name.isEmpty()) bar->setObjectName(name);
    // An equal minimum and maximum of 0 is what makes QProgressBar show a busy state instead of a
    // percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(40, 8);
    return bar;
}

void clear(QLayout* layout) {
    while (layout->count() > 0) {
        QLayoutItem* item = layout->takeAt(0);
        if (!item) break;
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // The parent lets go at once, so a rebuilt row can reuse the object name without a
            // lookup in the parent finding the old one. Deletion waits for the event loop because
            // the widget may be the one whose signal is being handled.
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            // Deleting a layout leaves its widgets alive, so they are cleared first; the item
            // deleted below is then the inner layout itself.
            clear(inner);
        }
        delete item;
    }
}

QColor secondary(const QWidget* widget) {
    QColor color = widget->palette().color(QPalette::WindowText);
    // The alpha is set, not multiplied, so a colour already faded this way stays at 0.55.
    color.setAlphaF(0.55f);
    return color;
}

QColor orange() { return QColor(255, 149, 0); }
QColor green() { return QColor(40, 167, 69); }
QColor red() { return QColor(215, 0, 21); }
QColor yellow() { return QColor(230, 184, 0); }

void setTextColor(QWidget* widget, const QColor& color) {
    auto palette = widget->palette();
    // Labels draw with WindowText and entry fields with Text, so both roles are set.
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

}  // namespace qm::formRows
