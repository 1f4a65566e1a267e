/*
 * Paints a mail list row in three lines: sender and time, subject, then recipients with a
 * paperclip if there are attachments. paint() fetches the message from the list model by row
 * number, and sender, subject and recipients are cut to a fixed count of characters before they
 * are measured. sizeHint() and paint() step the font sizes and gaps alike, so a change to one
 * needs the same change in the other, or lines are clipped.
 */
#include "Views/Mail/QMMailRow.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include "Models/QMMailMessage.hpp"
#include "Services/Support/QMBrand.hpp"
#include "ViewModels/Mail/QMMailListModel.hpp"
#include "Views/Mail/QMMailStyle.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QPainter>

using qm::mailstyle::faded;
using qm::mailstyle::sized;

// paint() hands the index's row number straight to this model, so the rows of the view must be
// numbered as the model numbers them.
QMMailRow::QMMailRow(QMMailListModel* model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

namespace {
// A row's line is elided to its width: more characters than this never show,
// and measuring a megabyte of subject on every paint would stall the list.
constexpr qsizetype kLineCharacters = 500;
}  // namespace

QString QMMailRow::subjectText(const QMMailMessage& message) {
    return message.subject.empty() ? QStringLiteral("(no subject)") : qm::outside::cut(message.subject, kLineCharacters);
}

QString QMMailRow::recipientText(const QMMailMessage& message) {
    const auto to = message.displayTo();
    return to.empty() ? QStringLiteral("\u2014") : qm::outside::cut(to, kLineCharacters);
}

QString QMMailRow::timeText(const QMMailMessage& message) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(message.receivedAt.time_since_epoch()).count();
    // Hours and minutes: some locales' short format carries the seconds too.
    QLocale locale;
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // The separator goes with the seconds: "HH:mm:ss" becomes "HH:mm", and "HH.mm.ss" becomes
    // "HH.mm". A format without seconds is left as it is.
    format.remove(QStringLiteral(":ss")).remove(QStringLiteral(".ss"));
    return locale.toString(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().time(), format);
}

QSize QMMailRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFont base = option.font;
    // The fixed part is 20: paint() takes 8 off the top and the bottom and leaves 2 after each of
    // the first two lines. Line heights of 17, 16 and 13 give 46 + 20 = 66; small fonts still get
    // 60.
    const int height = QFontMetrics(base).height() + QFontMetrics(sized(base, -1)).height() +
                       QFontMetrics(sized(base, -3)).height() + 2 * 2 + 2 * 2 + 12;
    return {200, qMax(60, height)};
}

void QMMailRow::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* message = model_->message(index.row());
    // For a row without a message nothing is drawn, not even the background.
    if (!message) return;
    const bool unread = model_->isUnread(index.row());
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // The style supplies the panel alone; the text is drawn below in fonts of its own.
    background.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    // The two fainter colours derive from this one, so on a selected row all the text follows the
    // highlight's text colour.
    const QColor primary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary = faded(primary, 0.65f);
    const QColor tertiary = faded(primary, 0.45f);

    // The view's painter is shared between rows, so a return added below this must restore it
    // first.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect area = option.rect.adjusted(10, 2 + 6, -10, -(2 + 6));
    // The unread dot keeps its place when the row is read.
    const int dot = 7;
    const QFont senderFont = sized(option.font, 0, unread ? QFont::DemiBold : QFont::Normal);
    const QFont subjectFont = sized(option.font, -1);
    const QFont smallFont = sized(option.font, -3);
    const int senderHeight = QFontMetrics(senderFont).height();
    const int subjectHeight = QFontMetrics(subjectFont).height();
    const int smallHeight = QFontMetrics(smallFont).height();
    const int total = senderHeight + subjectHeight + smallHeight + 4;
    // Centres the three lines: 50 pixels of text in an area of 60 start 5 down. In a row too low
    // for them they start at the top.
    int y = area.top() + qMax(0, (area.height() - total) / 2);
    if (unread) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(QMBrand::ember());
        painter->drawEllipse(QRectF(area.left(), area.center().y() - dot / 2.0, dot, dot));
    }
    const int left = area.left() + dot + 8;
    const int width = area.right() - left;

    // The sender and the time.
    painter->setFont(smallFont);
    const QString time = timeText(*message);
    const int timeWidth = QFontMetrics(smallFont).horizontalAdvance(time);
    painter->setPen(tertiary);
    painter->drawText(QRect(area.right() - timeWidth, y, timeWidth, senderHeight), Qt::AlignRight | Qt::AlignVCenter,
                      time);
    painter->setFont(senderFont);
    painter->setPen(primary);
    // The time is measured first and is never shortened; the sender gets the rest. A width of 300
    // and a time of 40 leave 254.
    const int senderWidth = qMax(0, width - timeWidth - 6);
    painter->drawText(QRect(left, y, senderWidth, senderHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(senderFont).elidedText(qm::outside::cut(message->displayFrom(), kLineCharacters),
                                                          Qt::ElideRight, senderWidth));
    y += senderHeight + 2;

    // The subject.
    painter->setFont(subjectFont);
    painter->setPen(unread ? primary : secondary);
    painter->drawText(QRect(left, y, width, subjectHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(subjectFont).elidedText(subjectText(*message), Qt::ElideRight, width));
    y += subjectHeight + 2;

    // The recipients, after a paperclip when there are attachments.
    int x = left;
    if (message->hasAttachments()) {
        const int size = smallHeight - 2;
        painter->drawPixmap(x, y + 1, qm::symbols::pixmap(QStringLiteral("paperclip"), tertiary, size,
                                                          painter->device()->devicePixelRatioF()));
        x += size + 4;
    }
    painter->setFont(smallFont);
    painter->setPen(tertiary);
    // The right edge stays fixed while x moves past the paperclip: a line height of 14 gives an
    // icon of 12 and moves the text by 16, so its width shrinks by 16 too. Eliding in the middle
    // keeps both the first and the last of the recipients in sight.
    painter->drawText(QRect(x, y, left + width - x, smallHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(smallFont).elidedText(recipientText(*message), Qt::ElideMiddle, left + width - x));
    painter->restore();
}
