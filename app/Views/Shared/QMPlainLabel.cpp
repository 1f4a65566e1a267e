#include "Views/Shared/QMPlainLabel.hpp"

#include <QLabel>

namespace qm::outside {

QLabel* label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* label(QWidget* parent) { return label(QString(), parent); }

QLabel* plain(QLabel* label) {
    if (label) label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace qm::outside
