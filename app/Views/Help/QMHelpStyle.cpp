/*
 * Derives a label's heading font and dimmed colour from the font and palette it already has, so
 * both follow the application's settings at the time of the call.
 */
#include "Views/Help/QMHelpStyle.hpp"

#include <QLabel>

namespace QMHelpStyle {

QLabel* title(const QString& text, QWidget* parent, double scale) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(true);
    label->setFont(font);
    return label;
}

void dim(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

}  // namespace QMHelpStyle
