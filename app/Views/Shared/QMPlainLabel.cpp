#include "Views/Shared/QMPlainLabel.hpp"

#include "Views/Shared/QMWrappedLabel.hpp"

namespace qm::outside {

QLabel* label(const QString& text, QWidget* parent) {
    // Word-wrapped by many of its users: its heights are kept.
    auto* label = new QMWrappedLabel(parent);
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
