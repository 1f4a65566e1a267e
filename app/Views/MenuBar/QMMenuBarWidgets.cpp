/*
 * Builds the parts of the tray panel: free functions return ready-made labels, glyph buttons and
 * colours, and four small widgets paint or measure themselves. A glyph is rendered to a pixmap
 * when its button is made, so it keeps the tint it was given then. QMMenuRow records the pointer
 * in its enter and leave handlers and reads that state when it paints. QMMenuScrollCap uses one
 * measure of its content, contentHeight, both for its own height and for the choice of scroll bar,
 * so the two agree on when a list is too tall.
 */
#include "Views/MenuBar/QMMenuBarWidgets.hpp"

#include "Models/MenuBar/QMMenuBarRules.hpp"

#include "Services/Support/QMBrand.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QStyleOption>
#include <QToolButton>

namespace style = qm::hostingStyle;

namespace qm::menubar {

// The dim light leaves the switch and takes the code below it. There 0.4 multiplies the alpha the
// secondary colour already has, so an alpha of 0.6 would come out as 0.24.
QColor lightColor(QMMenuBarRules::Light light, const QWidget* widget) {
    switch (light) {
        case QMMenuBarRules::Light::green: return style::green();
        case QMMenuBarRules::Light::orange: return style::orange();
        case QMMenuBarRules::Light::red: return style::red();
        case QMMenuBarRules::Light::dim: break;
    }
    auto color = style::secondary(widget);
    color.setAlphaF(color.alphaF() * 0.4);
    return color;
}

QFont caption2(const QFont& base) {
    QFont font = base;
    // A font sized in pixels reports a point size of -1, hence the fallback to 8 points. A base of
    // 10 points gives 7.8.
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.78 : 8);
    return font;
}

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent, bool wrap) {
    auto* label = style::label(text, font, color, nullptr, parent);
    label->setWordWrap(wrap);
    return label;
}

QLabel* sectionTitle(const QString& title, bool padded, QWidget* parent) {
    auto font = style::caption(parent->font());
    font.setWeight(QFont::Medium);
    // The qualified name is needed: the local variable hides the function of the same name, even
    // in its own initialiser.
    auto* label = qm::menubar::label(title, font, style::secondary(parent), parent);
    if (padded) label->setContentsMargins(14, 0, 14, 0);
    return label;
}

// The parent must not be null, because its device pixel ratio sets the resolution of the pixmap.
// The button is 4 pixels larger than the symbol on both axes, so size 10 gives a button of 14 by
// 14.
QToolButton* glyphButton(const QString& symbol, const QColor& tint, int size, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(QIcon(qm::symbols::pixmap(symbol, tint, size, parent->devicePixelRatioF())));
    button->setIconSize(QSize(size, size));
    button->setFixedSize(size + 4, size + 4);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QToolButton* startGlyph(QWidget* parent) {
    auto* button = glyphButton(QStringLiteral("play.fill"), style::emberText(parent), 10, parent);
    button->setObjectName(QStringLiteral("startGlyph"));
    return button;
}

QToolButton* stopGlyph(QWidget* parent) {
    auto* button =
        glyphButton(QStringLiteral("stop.fill"), parent->palette().color(QPalette::WindowText), 10, parent);
    button->setObjectName(QStringLiteral("stopGlyph"));
    return button;
}

QWidget* miniProgress(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QStringLiteral("miniProgress"));
    // An empty range puts a QProgressBar into its busy state, with no percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(14, 6);
    return bar;
}

}  // namespace qm::menubar

QMMenuDot::QMMenuDot(QColor color, int size, QWidget* parent) : QWidget(parent), color_(color), size_(size) {
    setFixedSize(size, size);
}

void QMMenuDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(rect());
}

QMMenuRow::QMMenuRow(QWidget* parent, bool clickable) : QAbstractButton(parent), clickable_(clickable) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 5, 14, 5);
    layout->setSpacing(6);
    contents_ = layout;
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A clickable row can be reached with the Tab key but takes no focus from a mouse click. A row
    // that is not clickable takes no focus, which also keeps the Space key from clicking it.
    setFocusPolicy(clickable ? Qt::TabFocus : Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

// The layout's size includes the row's margins, so a row whose tallest child is 16 pixels high
// asks for 26.
QSize QMMenuRow::sizeHint() const { return layout()->sizeHint(); }
QSize QMMenuRow::minimumSizeHint() const { return layout()->minimumSize(); }

void QMMenuRow::paintEvent(QPaintEvent*) {
    // The pressed case matters for the keyboard, where Space holds a focused row down without the
    // pointer over it. Otherwise nothing is painted and the background behind the row shows
    // through.
    if (!(hovered_ || (clickable_ && isDown()))) return;
    QPainter painter(this);
    painter.fillRect(rect(), style::isDark(this) ? QMBrand::emberTintDark() : QMBrand::emberTint());
}

void QMMenuRow::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void QMMenuRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// QAbstractButton asks this before it accepts a mouse press. Answering false for a row that is not
// clickable means the press starts no click.
bool QMMenuRow::hitButton(const QPoint& pos) const { return clickable_ && rect().contains(pos); }

QMElidingLabel::QMElidingLabel(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// The hint asks for the whole text, while the minimum below covers just a few characters. A layout
// can therefore narrow the label, and the text is cut at paint time to the width it got.
QSize QMElidingLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()};
}

QSize QMElidingLabel::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("Mm\u2026")), fontMetrics().height()}; }

void QMElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text_, Qt::ElideRight, width()));
}

namespace {
// The content's height at a width: what its wrapped lines need, and never
// less than its rows' minimum.
int contentHeight(const QWidget* content, int width) {
    if (!content) return 0;
    int height = std::max(content->sizeHint().height(), content->minimumSizeHint().height());
    // A size hint does not know the final width. Wrapped labels need more lines as the width
    // shrinks, so the layout is asked again for this width and the larger height wins.
    if (content->layout() && content->layout()->hasHeightForWidth())
        height = std::max(height, content->layout()->totalHeightForWidth(width));
    return height;
}
}  // namespace

QMMenuScrollCap::QMMenuScrollCap(QWidget* content, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setWidget(content);
    // Must follow setWidget: without a widget the content height is 0 and the scroll bar would be
    // switched off.
    updatePolicy();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    // setWidget turns this fill on for the content, so it is switched off afterwards to let the
    // panel's background show.
    content->setAutoFillBackground(false);
}

QSize QMMenuScrollCap::sizeHint() const {
    // Until the parent has a width, the panel's nominal 260 pixels stand in. Content 120 pixels
    // high then gives a hint of 120, and content 400 high gives 280.
    const int width = parentWidget() && parentWidget()->width() > 0 ? parentWidget()->width() : qm::menubar::panelWidth;
    return {qm::menubar::panelWidth, std::min(contentHeight(widget(), width), qm::menubar::scrollCap)};
}

void QMMenuScrollCap::updatePolicy() {
    // Only a list taller than the cap gets a scroll bar; one that fits never
    // shows an idle bar.
    const int width = this->width() > 0 && isVisible() ? this->width() : qm::menubar::panelWidth;
    setVerticalScrollBarPolicy(contentHeight(widget(), width) > qm::menubar::scrollCap ? Qt::ScrollBarAsNeeded
                                                                                      : Qt::ScrollBarAlwaysOff);
}

void QMMenuScrollCap::resizeEvent(QResizeEvent* event) {
    // A new width can change how lines wrap and so the content's height, so the policy is chosen
    // again before the base class handles the resize.
    updatePolicy();
    QScrollArea::resizeEvent(event);
}

QSize QMMenuScrollCap::minimumSizeHint() const { return {0, sizeHint().height()}; }
