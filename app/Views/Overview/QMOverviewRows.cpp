/*
 * Builds the overview's rows from plain Qt widgets. Both labelled() overloads go through row(),
 * which makes the container, the title and the stretch, and then add their content at the right
 * end. disclosure() and setDisclosed() keep a button's checked state and its arrow in step, and
 * clear() empties a layout so that it can be filled again. No state is kept between calls.
 */
#include "Views/Overview/QMOverviewRows.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Core/Json.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMWrappedLabel.hpp"

#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QToolButton>

namespace qm::overviewRows {

namespace {
// Returns the container and hands its layout back through `layout`, which must not be null. A null
// `name` leaves the container without an object name.
QWidget* row(const QString& label, const char* name, QWidget* parent, QHBoxLayout** layout) {
    auto* widget = new QWidget(parent);
    if (name) widget->setObjectName(name);
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // A package's name is one of the titles.
    auto* title = qm::outside::label(label, widget);
    title->setObjectName(QStringLiteral("rowLabel"));
    line->addWidget(title, 0, Qt::AlignVCenter);
    line->addStretch(1);
    *layout = line;
    return widget;
}
}  // namespace

QWidget* labelled(const QString& label, QWidget* content, const char* name, QWidget* parent) {
    QHBoxLayout* line = nullptr;
    auto* widget = row(label, name, parent, &line);
    // The row becomes the content's parent, so deleting the row deletes the content too.
    content->setParent(widget);
    line->addWidget(content, 0, Qt::AlignVCenter);
    return widget;
}

QWidget* labelled(const QString& label, QLayout* content, const char* name, QWidget* parent) {
    QHBoxLayout* line = nullptr;
    auto* widget = row(label, name, parent, &line);
    line->addLayout(content);
    return widget;
}

QLabel* value(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QMWrappedLabel(text, parent);
    if (name) label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    qm::outside::selectable(label);
    // Without a parent, the label itself is what the colour is derived from.
    qm::hostingStyle::setTextColor(label, qm::hostingStyle::secondary(parent ? parent : label));
    return label;
}

QToolButton* disclosure(const QString& text, const char* name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    if (name) button->setObjectName(name);
    button->setText(text);
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setArrowType(Qt::RightArrow);
    QObject::connect(button, &QToolButton::toggled, button, [button](bool open) { setDisclosed(button, open); });
    return button;
}

void setDisclosed(QToolButton* button, bool open) {
    // setChecked() emits toggled, which calls this function again through disclosure()'s
    // connection; the state already matches by then, so the inner call only sets the arrow.
    if (button->isChecked() != open) button->setChecked(open);
    button->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
}

QFont monospaced(const QFont& base, qreal pointSize) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A `pointSize` of 0 takes the base font's size. A base sized in pixels reports -1, and the
    // system font then keeps its own size.
    const qreal size = pointSize > 0 ? pointSize : base.pointSizeF();
    if (size > 0) font.setPointSizeF(size);
    return font;
}

QString timeOfDay(QMDate date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const QLocale locale;
    // fromMSecsSinceEpoch() gives local time, so the result follows the machine's time zone as
    // well as its locale.
    return locale.toString(QDateTime::fromMSecsSinceEpoch(ms).time(), locale.timeFormat(QLocale::ShortFormat));
}

QString statusText(QMServerStatus status) {
    for (const auto& [value, text] : qm::json::EnumTexts<QMServerStatus>::table)
        if (value == status) return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    // A status missing from the table gives an empty string.
    return {};
}

void clear(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // Later: the widget may be the sender of the signal being handled.
            widget->hide();
            // Hidden first, because a widget without a parent is a window of its own.
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // A nested layout is itself the item, so it is emptied before the delete below; deleting a
        // layout does not delete the widgets it manages.
        if (auto* inner = item->layout()) clear(inner);
        delete item;
    }
}

}  // namespace qm::overviewRows
