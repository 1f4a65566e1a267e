/*
 * Provides the common frame of the sidebar's dialogs. A subclass passes its width, then calls
 * addHeader, adds its own widgets to sections() and ends with addButtons; each call appends to one
 * vertical layout, so the order of the calls is the order on screen. Cancel is wired here, while
 * the confirm button is returned for the subclass to connect.
 */
#include "Views/Sidebar/QMSheet.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Support/QMBrand.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The secondary text colour: the window text at 60 %.
QColor secondary(const QPalette& palette) {
    auto c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    return c;
}

}  // namespace

QMSheet::QMSheet(int width, QWidget* parent) : QDialog(parent) {
    // With a parent only that window is blocked; without one there is no window to tie the sheet
    // to, so the whole application is.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    setFixedWidth(width);
    sections_ = new QVBoxLayout(this);
    sections_->setContentsMargins(20, 20, 20, 20);
    sections_->setSpacing(16);
    // The dialog follows the layout's size hint, so it grows or shrinks when a caption is shown,
    // hidden or wraps differently.
    sections_->setSizeConstraint(QLayout::SetFixedSize);
}

QLabel* QMSheet::caption(const QString& text, const QColor& color, QWidget* parent) {
    // Captions carry names, folders and errors.
    auto* label = qm::outside::label(text, parent);
    auto font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    auto palette = label->palette();
    // An invalid colour, such as a default QColor(), selects the secondary text colour.
    palette.setColor(QPalette::WindowText, color.isValid() ? color : secondary(palette));
    label->setPalette(palette);
    return label;
}

void QMSheet::addHeader(const QString& title, const QString& detail) {
    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    // Headlines and details quote project names and folders.
    headline_ = qm::outside::label(title, this);
    headline_->setObjectName(QStringLiteral("sheetTitle"));
    headline_->setWordWrap(true);
    // Leaves out the margins of 20 on both sides: a sheet 380 wide gives 340. The fixed width lets
    // a wrapping label work out its height.
    headline_->setFixedWidth(width() - 40);
    auto font = headline_->font();
    font.setBold(true);
    headline_->setFont(font);
    header->addWidget(headline_);
    auto* note = qm::outside::label(detail, this);
    note->setObjectName(QStringLiteral("sheetDetail"));
    note->setWordWrap(true);
    note->setFixedWidth(width() - 40);
    auto palette = note->palette();
    palette.setColor(QPalette::WindowText, secondary(palette));
    note->setPalette(palette);
    header->addWidget(note);
    sections_->addLayout(header);
}

QPushButton* QMSheet::addButtons(const QString& confirmTitle, bool destructive) {
    auto* row = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    // Buttons in a dialog are auto-default and take over Return when focused. Switching this off
    // leaves Return with the confirm button.
    cancel_->setAutoDefault(false);
    confirm_ = new QPushButton(confirmTitle, this);
    confirm_->setObjectName(QStringLiteral("confirmButton"));
    confirm_->setDefault(true);
    // Tinted while it can be pressed; a disabled button keeps the plain look.
    auto palette = confirm_->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Button, destructive ? QColor(200, 40, 40) : QMBrand::ember());
        palette.setColor(group, QPalette::ButtonText, Qt::white);
    }
    confirm_->setPalette(palette);
    confirm_->setAutoFillBackground(true);
    row->addWidget(cancel_);
    row->addStretch(1);
    row->addWidget(confirm_);
    sections_->addLayout(row);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    return confirm_;
}
