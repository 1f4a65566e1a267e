/*
 * Builds the small widgets that a form-like page is put together from, with two helpers for pages
 * that rebuild themselves. The row builders create a widget, lay out its parts and return it
 * without adding it to a layout of the caller, who places it, often in the content layout of a
 * Section. Inner parts are named by adding a suffix to the name given, so a caller can find them
 * again by name. clear empties a layout before its rows are made anew, and Coalesced folds a burst
 * of requests for such work into one run.
 */
#include "Views/Services/QMServicesStyle.hpp"

#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace qm::servicesStyle {

namespace style = qm::hostingStyle;

// The size is fixed here, so no layout can stretch the dot and paintEvent may simply fill its
// whole rectangle.
Dot::Dot(QColor color, int size, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(size, size); }

void Dot::setColor(QColor color) {
    color_ = color;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Without this the default pen would draw an outline round the filled circle.
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(rect());
}

// Stacks header row, box and footer in one column. The struct holds plain pointers: the widgets
// belong to s.widget, and that to the parent, so they must not be used after it is gone. A caller
// that wants its controls at the trailing edge adds a stretch to the header first.
Section section(const QString& title, const QString& objectName, QWidget* parent) {
    Section s;
    s.widget = new QWidget(parent);
    s.widget->setObjectName(objectName);
    auto* column = new QVBoxLayout(s.widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    s.header = new QHBoxLayout;
    s.header->setContentsMargins(4, 0, 4, 0);
    s.header->setSpacing(8);
    s.title = new QLabel(title, s.widget);
    s.title->setObjectName(objectName + QStringLiteral("Title"));
    auto font = s.title->font();
    font.setWeight(QFont::DemiBold);
    s.title->setFont(font);
    style::setTextColor(s.title, style::secondary(s.widget));
    s.header->addWidget(s.title);
    column->addLayout(s.header);
    auto* box = new QFrame(s.widget);
    box->setObjectName(objectName + QStringLiteral("Box"));
    // The rule is tied to the box by its object name. QLabel derives from QFrame, so a bare QFrame
    // rule would also draw the border round the labels inside.
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: palette(base); border: 1px solid palette(midlight); "
                                      "border-radius: 8px; }")
                           .arg(box->objectName()));
    s.content = new QVBoxLayout(box);
    s.content->setContentsMargins(12, 8, 12, 8);
    s.content->setSpacing(8);
    column->addWidget(box);
    s.footer = style::label(QString(), style::caption(s.widget->font()), style::secondary(s.widget),
                            nullptr, s.widget);
    s.footer->setObjectName(objectName + QStringLiteral("Footer"));
    s.footer->setContentsMargins(4, 0, 4, 0);
    // Setting a text does not show a label hidden like this, so whoever fills the footer must show
    // it too.
    s.footer->hide();
    column->addWidget(s.footer);
    // Height beyond what the section needs stays below it.
    column->addStretch(1);
    return s;
}

// Takes over a value widget built beforehand: it may have had another parent, and from here on it
// lives and dies with the row. With an empty objectName the row and its labels stay unnamed.
QWidget* labelledRow(const QString& title, QWidget* value, QWidget* parent, const QString& subtitle,
                     const QString& objectName) {
    auto* row = new QWidget(parent);
    if (!objectName.isEmpty()) row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(12);
    auto* labels = new QVBoxLayout;
    labels->setSpacing(1);
    auto* name = new QLabel(title, row);
    name->setTextFormat(Qt::PlainText);
    if (!objectName.isEmpty()) name->setObjectName(objectName + QStringLiteral("Title"));
    labels->addWidget(name);
    if (!subtitle.isEmpty()) {
        auto* second = secondaryLabel(subtitle, objectName.isEmpty() ? QString() : objectName + QStringLiteral("Subtitle"),
                                      row, true);
        second->setWordWrap(false);
        labels->addWidget(second);
    }
    layout->addLayout(labels);
    layout->addStretch(1);
    value->setParent(row);
    layout->addWidget(value, 0, Qt::AlignVCenter);
    return row;
}

// The name given goes to the text, not to the row, and the dot gets it with "Dot" added: "mail"
// would yield "mail" and "mailDot".
QWidget* statusIndicator(QColor color, const QString& text, const QString& objectName, QWidget* parent, int spacing) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    auto* dot = new Dot(color, 8, row);
    if (!objectName.isEmpty()) dot->setObjectName(objectName + QStringLiteral("Dot"));
    layout->addWidget(dot, 0, Qt::AlignVCenter);
    auto* label = secondaryLabel(text, objectName, row);
    label->setWordWrap(false);
    layout->addWidget(label, 0, Qt::AlignVCenter);
    return row;
}

// Green and orange are fixed, while the secondary colour depends on the widget, so that case
// leaves the switch and shares the last return.
QColor toneColor(qm::servicesPage::Tone tone, const QWidget* widget) {
    switch (tone) {
    case qm::servicesPage::Tone::green: return style::green();
    case qm::servicesPage::Tone::orange: return style::orange();
    case qm::servicesPage::Tone::secondary: break;
    }
    return style::secondary(widget);
}

// The symbol is as high as one line of the chosen font and aligned to the top, so it stays beside
// the first line when the text wraps. The text label is named objectName plus "Text" so that
// callers can change the message later.
QWidget* warning(const QString& text, bool markdown, bool callout, const QString& objectName, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const QFont font = callout ? style::callout(row->font()) : style::caption(row->font());
    auto* icon = new QLabel(row);
    icon->setPixmap(qm::symbols::pixmap(QStringLiteral("exclamationmark.triangle.fill"), style::orange(),
                                        QFontMetrics(font).height(), row->devicePixelRatioF()));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(row);
    label->setObjectName(objectName + QStringLiteral("Text"));
    label->setTextFormat(markdown ? Qt::MarkdownText : Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    return row;
}

QLabel* secondaryLabel(const QString& text, const QString& objectName, QWidget* parent, bool caption) {
    auto* label = new QLabel(text, parent);
    if (!objectName.isEmpty()) label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    if (caption) label->setFont(style::caption(label->font()));
    // Without a parent the label itself serves as the source of the colour.
    style::setTextColor(label, style::secondary(parent ? parent : label));
    return label;
}

QPushButton* smallButton(const QString& text, const QString& objectName, QWidget* parent, bool prominent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setFont(style::callout(button->font()));
    if (prominent) style::makeProminent(button);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

QWidget* smallProgress(const QString& objectName, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(objectName);
    // An equal minimum and maximum of 0 puts QProgressBar in its busy state, with no percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 8);
    return bar;
}

// takeAt hands over the item, so it is deleted here. A nested layout is itself the item: its
// contents are cleared first, then the same delete removes it. Widgets go through deleteLater
// because the call may come from a signal of one of them.
void clear(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // Out of the page at once: until it is deleted, a search of the
            // page's children would still find the old row by its name.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (auto* inner = item->layout()) {
            clear(inner);
        }
        delete item;
    }
}

Coalesced::Coalesced(std::function<void()> work, QObject* parent)
    : QObject(parent), work_(std::move(work)), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    // An interval of 0 fires once control is back in the event loop, after the code that made the
    // request has finished.
    timer_->setInterval(0);
    connect(timer_, &QTimer::timeout, this, [this] { work_(); });
}

// Starting a timer that already runs only restarts it, so three requests in a row still give one
// run.
void Coalesced::request() { timer_->start(); }

void Coalesced::flush() {
    if (!timer_->isActive()) return;
    // Stopped before the work, so the pending run does not follow as a second one, while a request
    // made during the work still starts a new run.
    timer_->stop();
    work_();
}

}  // namespace qm::servicesStyle
