/*
 * Creates and restyles plain Qt widgets for the database views and keeps no state between calls.
 * Text colours and symbol tints are worked out from the application palette at the moment of the
 * call, so a finished label keeps its colour if the palette changes later. emptyState builds on
 * symbolLabel and makeSecondary, and it names its labels after the panel, which is how
 * descriptionLabel finds the text again.
 */
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Support/QMBrand.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Lightness runs from 0 (black) to 255 (white), so a window background in the lower half counts as
// dark.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor secondary(const QPalette& palette, bool faint) {
    QColor color = palette.color(QPalette::WindowText);
    // Fading the normal text colour through its alpha, rather than choosing a grey, keeps the text
    // readable on light and dark backgrounds alike.
    color.setAlphaF(faint ? 0.45f : 0.65f);
    return color;
}

}  // namespace

QLabel* qm::dbviews::symbolLabel(const QString& symbol, int size, bool brand, QWidget* parent) {
    auto* label = new QLabel(parent);
    const QPalette palette = QApplication::palette();
    const QColor tint = brand ? QMBrand::emberText(isDark(palette)) : secondary(palette, true);
    // The pixmap is drawn for the label's pixel ratio, while the fixed size below is in logical
    // pixels.
    label->setPixmap(qm::symbols::pixmap(symbol, tint, size, label->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

QWidget* qm::dbviews::emptyState(const QString& objectName, const QString& symbol, const QString& title,
                                 const QString& description, QVBoxLayout** layout) {
    auto* panel = new QWidget;
    panel->setObjectName(objectName);
    auto* column = new QVBoxLayout(panel);
    // This stretch and its twin at the end share the spare height, which centres the content
    // vertically.
    column->addStretch(1);
    auto* icon = symbolLabel(symbol, 32, false, panel);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    auto* heading = qm::outside::label(title, panel);
    heading->setObjectName(objectName + QStringLiteral("Title"));
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    // The description is often a failure's text, which quotes names.
    auto* text = qm::outside::label(description, panel);
    text->setObjectName(objectName + QStringLiteral("Description"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    makeSecondary(text, false, false);
    column->addWidget(text);
    auto* extras = new QVBoxLayout;
    extras->setContentsMargins(0, 6, 0, 0);
    column->addLayout(extras);
    // The extras layout is added even when nobody asks for it; left empty, it contributes little
    // more than its top margin.
    if (layout) *layout = extras;
    column->addStretch(1);
    return panel;
}

QLabel* qm::dbviews::descriptionLabel(QWidget* emptyState) {
    // Relies on the panel keeping the object name given to emptyState; the result is null when no
    // label matches.
    return emptyState->findChild<QLabel*>(emptyState->objectName() + QStringLiteral("Description"));
}

void qm::dbviews::makeSecondary(QLabel* label, bool faint, bool small) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondary(QApplication::palette(), faint));
    label->setPalette(palette);
    if (small) {
        QFont font = label->font();
        // Scales the current size, so a second call with `small` shrinks again: 13 pt becomes
        // 11.44, then about 10.07.
        font.setPointSizeF(font.pointSizeF() * 0.88);
        label->setFont(font);
    }
}

void qm::dbviews::makeProminent(QPushButton* button) {
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, QMBrand::ember());
    palette.setColor(QPalette::ButtonText, Qt::white);
    button->setPalette(palette);
    button->setAutoFillBackground(true);
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: rgb(194, 65, 12); color: white; "
                                         "border-radius: 5px; padding: 4px 12px; }"
                                         "QPushButton:disabled { background-color: rgba(194, 65, 12, 110); }"));
}

QMessageBox* qm::dbviews::confirmation(QWidget* parent, const QString& objectName, const QString& text,
                                       const QString& action, const QString& actionName,
                                       std::function<void(bool)> answered) {
    auto* box = new QMessageBox(QMessageBox::Warning, QString(), text, QMessageBox::NoButton, parent);
    box->setObjectName(objectName);
    auto* button = box->addButton(action, QMessageBox::DestructiveRole);
    button->setObjectName(actionName);
    box->addButton(QMessageBox::Cancel);
    box->setWindowModality(Qt::WindowModal);
    // Escape and Cancel leave a different clicked button, so they answer false. The box is neither
    // shown nor deleted here; the caller opens it.
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, button, answered] { answered(box->clickedButton() == button); });
    return box;
}
