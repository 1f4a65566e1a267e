/*
 * Draws a translucent capsule that shows a mail link: a symbol, the address, and sometimes a short
 * note. setLink() keeps the whole address in a property of the text label, and elide() derives the
 * visible text from it, both when the link changes and when the bar is resized, so a bar that
 * grows can show more again. sizeHint() measures the same whole address, and so asks for the room
 * it would like instead of the room it has.
 */
#include "Views/Mail/QMMailLinkStatusBar.hpp"

#include "Views/Mail/QMMailStyle.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {
QColor secondary(const QPalette& palette) { return qm::mailstyle::faded(palette.color(QPalette::WindowText), 0.55f); }
QColor orange() { return QColor(230, 126, 34); }
QColor red() { return qm::mailstyle::destructive(); }
}  // namespace

QMMailLinkStatusBar::QMMailLinkStatusBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("linkStatusBar"));
    // The attribute covers the child labels too, so none of them catches a press meant for the
    // widget beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont caption = font();
    // A font sized in pixels reports -1 here; the floor turns -1 - 2 into 7, where Qt would refuse
    // a size of zero or less. A 13-point font becomes 11.
    caption.setPointSizeF(qMax(7.0, caption.pointSizeF() - 2));
    setFont(caption);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(6);
    symbol_ = new QLabel(this);
    symbol_->setObjectName(QStringLiteral("linkSymbol"));
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("linkText"));
    text_->setTextFormat(Qt::PlainText);
    text_->setMinimumWidth(40);
    // Ignored keeps the label's width hint out of the layout, so a long address cannot push the
    // bar wider; the label gets what the others leave, and elide() fits the text to it.
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("linkNote"));
    note_->setTextFormat(Qt::PlainText);
    QFont noteFont = caption;
    noteFont.setPointSizeF(qMax(7.0, caption.pointSizeF() - 1));
    noteFont.setWeight(QFont::DemiBold);
    note_->setFont(noteFont);
    row->addWidget(symbol_);
    row->addWidget(text_, 1);
    row->addWidget(note_);
    setAccessibleName(QStringLiteral("Link"));
}

QString QMMailLinkStatusBar::symbol(const QMMailLink& link) {
    switch (link.disposition) {
    case QMMailLink::Disposition::browser:
        return link.externalHost ? QStringLiteral("globe") : QStringLiteral("safari");
    case QMMailLink::Disposition::mailClient:
        return QStringLiteral("envelope");
    case QMMailLink::Disposition::blocked:
        return QStringLiteral("nosign");
    }
    // Reached only by a value outside the three cases, which then looks like a blocked link.
    return QStringLiteral("nosign");
}

QString QMMailLinkStatusBar::note(const QMMailLink& link) {
    if (link.disposition == QMMailLink::Disposition::blocked) return QStringLiteral("Won\u2019t open");
    if (link.disposition == QMMailLink::Disposition::browser && link.externalHost)
        return QStringLiteral("Leaves this machine");
    return {};
}

// Orange also comes back for links whose note is empty; the note label is hidden then.
QColor QMMailLinkStatusBar::noteColor(const QMMailLink& link) {
    return link.disposition == QMMailLink::Disposition::blocked ? red() : orange();
}

void QMMailLinkStatusBar::setLink(const QMMailLink& link) {
    link_ = link;
    const bool blocked = link.disposition == QMMailLink::Disposition::blocked;
    const auto name = symbol(link);
    symbol_->setProperty("symbol", name);
    const int size = fontMetrics().height();
    symbol_->setPixmap(qm::symbols::pixmap(name, blocked ? red() : secondary(palette()), size, devicePixelRatioF()));
    QPalette textPalette = text_->palette();
    textPalette.setColor(QPalette::WindowText, blocked ? secondary(palette()) : palette().color(QPalette::WindowText));
    text_->setPalette(textPalette);
    // The label's own text may be shortened, so elide() and sizeHint() read the whole address from
    // this property.
    text_->setProperty("fullText", QString::fromStdString(link.displayText()));
    const auto noteText = note(link);
    note_->setText(noteText);
    note_->setVisible(!noteText.isEmpty());
    QPalette notePalette = note_->palette();
    notePalette.setColor(QPalette::WindowText, noteColor(link));
    note_->setPalette(notePalette);
    elide();
    updateGeometry();
    update();
}

QSize QMMailLinkStatusBar::sizeHint() const {
    const auto full = text_->property("fullText").toString();
    const auto margins = layout()->contentsMargins();
    const int spacing = layout()->spacing();
    // A few pixels over the text's advance, so that a text that fits is not elided.
    int width = margins.left() + margins.right() + symbol_->sizeHint().width() + spacing +
                text_->fontMetrics().horizontalAdvance(full) + 4;
    // isHidden() tells whether the note itself was hidden. isVisible() would also be false while
    // the bar is not yet shown, and the hint would then leave the note out.
    if (!note_->isHidden()) width += spacing + note_->sizeHint().width();
    const int height = std::max({symbol_->sizeHint().height(), text_->sizeHint().height(), note_->sizeHint().height()});
    return {width, height + margins.top() + margins.bottom()};
}

void QMMailLinkStatusBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elide();
}

void QMMailLinkStatusBar::elide() {
    const auto full = text_->property("fullText").toString();
    text_->setText(text_->fontMetrics().elidedText(full, Qt::ElideMiddle, qMax(0, text_->width())));
}

void QMMailLinkStatusBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is 1 pixel wide and centred on its path; moving the path in by half a pixel
    // keeps it inside the widget. A bar 24 high gives a shape 23 high with corners of radius 11.5,
    // so the ends are half circles.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(shape, shape.height() / 2, shape.height() / 2);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.94f);
    painter.fillPath(capsule, fill);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.18f);
    painter.setPen(QPen(edge, 1));
    painter.drawPath(capsule);
}
