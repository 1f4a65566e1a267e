/*
 * Builds the widgets and layouts from which a project sheet is put together. A sheet starts with
 * column, adds framed groups and labelled rows to the layout it gets back, and ends with a button
 * row. Colours are computed from a widget's palette at the moment of the call and stored in the
 * new label. No state is kept here; the widgets belong to the parent passed in.
 */
#include "Views/ProjectTabs/QMProjectSheetStyle.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Support/QMBrand.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace QMProjectSheetStyle {

QColor textShade(const QWidget* widget, double alpha) {
    auto c = widget->palette().color(QPalette::WindowText);
    c.setAlphaF(alpha);
    return c;
}

// Lightness runs from 0 to 255, so the middle decides: a window colour of 127 is dark, 128 is
// light.
bool isDark(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightness() < 128; }

// A given colour wins and alpha is then ignored. The shade is taken from the parent's palette, so
// the parent must already have its colours.
QLabel* caption(const QString& text, QWidget* parent, std::optional<QColor> color, double alpha) {
    // Captions quote names, paths and errors; codeCaption makes its own markup.
    auto* label = qm::outside::label(text, parent);
    auto font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    auto palette = label->palette();
    palette.setColor(QPalette::WindowText, color ? *color : textShade(parent, alpha));
    label->setPalette(palette);
    label->setWordWrap(true);
    return label;
}

QLabel* codeCaption(const QString& text, QWidget* parent, double alpha) {
    QString html;
    // Splitting at backticks puts quoted text at the odd positions: "Run `swift build` now" gives
    // "Run ", "swift build" and " now", and part 1 becomes code. After an unpaired backtick the
    // rest of the text is code. Parts are escaped one by one, so the tags added here are the sole
    // markup.
    const auto parts = text.split(QLatin1Char('`'));
    for (int i = 0; i < parts.size(); ++i)
        html += i % 2 ? QStringLiteral("<code>") + parts[i].toHtmlEscaped() + QStringLiteral("</code>")
                      : parts[i].toHtmlEscaped();
    auto* label = caption(html, parent, std::nullopt, alpha);
    label->setTextFormat(Qt::RichText);
    // The plain text stays readable for tests and assistive tools.
    label->setAccessibleName(text);
    return label;
}

QLabel* symbol(const QString& name, const QColor& tint, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(qm::symbols::pixmap(name, tint, size, parent->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

QFont monospaced(const QFont& like) {
    auto font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(like.pointSizeF());
    return font;
}

void tintMainButton(QPushButton* button) {
    auto palette = button->palette();
    // The disabled group keeps its own colours, so a button that cannot be pressed doesn't look
    // tinted.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Button, QMBrand::ember());
        palette.setColor(group, QPalette::ButtonText, Qt::white);
    }
    button->setPalette(palette);
    button->setAutoFillBackground(true);
}

QVBoxLayout* column(QDialog* sheet, int width) {
    auto* outer = new QVBoxLayout(sheet);
    outer->setContentsMargins(0, 0, 0, 0);
    // Ties the dialog to its layout's size hint: it grows and shrinks as rows appear or vanish,
    // and the user cannot resize it. The width comes from the inner widget's fixed width.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    auto* column = new QWidget(sheet);
    column->setFixedWidth(width);
    outer->addWidget(column);
    return new QVBoxLayout(column);
}

QVBoxLayout* framedGroup(QWidget* parent, QVBoxLayout* into, int spacing) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(spacing);
    into->addWidget(frame);
    return layout;
}

QHBoxLayout* labelledRow(const QString& title, QWidget* parent, QVBoxLayout* into) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* label = new QLabel(title, parent);
    label->setMinimumWidth(90);
    row->addWidget(label);
    into->addLayout(row);
    return row;
}

// Hands both buttons back through the pointers, which must not be null. Neither button is
// connected here, and the caller still has to add the returned layout to the sheet. Cancel gives
// up auto-default so that focus on it doesn't take Return away from the main button.
QHBoxLayout* buttonRow(QWidget* parent, const QString& mainTitle, const QString& mainName, QPushButton** cancel,
                       QPushButton** main) {
    auto* buttons = new QHBoxLayout;
    *cancel = new QPushButton(QStringLiteral("Cancel"), parent);
    (*cancel)->setObjectName(QStringLiteral("cancelButton"));
    (*cancel)->setAutoDefault(false);
    *main = new QPushButton(mainTitle, parent);
    (*main)->setObjectName(mainName);
    (*main)->setDefault(true);
    tintMainButton(*main);
    buttons->addWidget(*cancel);
    buttons->addStretch(1);
    buttons->addWidget(*main);
    return buttons;
}

}  // namespace QMProjectSheetStyle
