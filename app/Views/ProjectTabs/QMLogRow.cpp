/*
 * Paints one logged request as a single line of text columns, reading the entry through a pointer
 * that the list's model hands over under entryRole. The static helpers turn an entry's fields into
 * texts and colours; paint() combines them, and the list's model reuses the text helpers for its
 * display text. Painting works inwards from both edges: the method from the left, then time,
 * duration and status from the right, so that the path gets whatever width remains.
 */
#include "Views/ProjectTabs/QMLogRow.hpp"

#include "Views/ProjectTabs/QMProjectTabsStyle.hpp"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>

#include <chrono>
#include <cstdio>

QString QMLogRow::methodText(QMHTTPMethod method) {
    // The enum's text table is searched and the text copied by explicit length, so it need not end
    // in a null character.
    for (const auto& [value, text] : qm::json::EnumTexts<QMHTTPMethod>::table)
        if (value == method) return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    return {};
}

QColor QMLogRow::methodColor(QMHTTPMethod method) {
    switch (method) {
        case QMHTTPMethod::get: return qm::tabs::blue();
        case QMHTTPMethod::post: return qm::tabs::green();
        case QMHTTPMethod::put:
        case QMHTTPMethod::patch: return qm::tabs::orange();
        case QMHTTPMethod::delete_: return qm::tabs::red();
        // HEAD and OPTIONS leave the switch for the neutral colour below. Without a default case,
        // a compiler with switch warnings on can point out a method added later.
        case QMHTTPMethod::head:
        case QMHTTPMethod::options: break;
    }
    return qm::tabs::secondary();
}

QColor QMLogRow::statusBackground(QMStatusCategory category) {
    QColor colour;
    switch (category) {
        case QMStatusCategory::success: colour = qm::tabs::green(); break;
        case QMStatusCategory::redirect: colour = qm::tabs::blue(); break;
        case QMStatusCategory::clientError: colour = qm::tabs::orange(); break;
        case QMStatusCategory::serverError: colour = qm::tabs::red(); break;
        case QMStatusCategory::unknown: colour = qm::tabs::secondary(); break;
    }
    // The full colour becomes a faint tint here, because the status text is painted over it in the
    // palette's ordinary text colour.
    colour.setAlphaF(0.15f);
    return colour;
}

QString QMLogRow::statusText(const QMLogEntry& entry) {
    return entry.statusCode == 0 ? QStringLiteral("\u2014") : QString::number(entry.statusCode);
}

QString QMLogRow::formattedDuration(const QMLogEntry& entry) {
    // The dash needs both values to be zero; an entry without a status but with a measured
    // duration still shows that duration.
    if (entry.statusCode == 0 && entry.duration == 0) return QStringLiteral("\u2014");
    // The duration is held in seconds: 0.0004 gives "<1ms", 0.25 gives "250ms" and 1.5 gives
    // "1.5s".
    const double milliseconds = entry.duration * 1000;
    char buffer[64];
    if (milliseconds < 1) return QStringLiteral("<1ms");
    if (milliseconds < 1000)
        std::snprintf(buffer, sizeof buffer, "%.0fms", milliseconds);
    else
        std::snprintf(buffer, sizeof buffer, "%.1fs", entry.duration);
    return QString::fromLatin1(buffer);
}

QString QMLogRow::timeText(const QMLogEntry& entry) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(entry.timestamp.time_since_epoch()).count();
    return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat);
}

QSize QMLogRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The height follows the path's font, the largest one painted in the row, plus 10 pixels of
    // air.
    return QSize(option.rect.width(), QFontMetrics(qm::tabs::monospaced(option.font.pointSizeF())).height() + 10);
}

void QMLogRow::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* entry = static_cast<const QMLogEntry*>(index.data(entryRole).value<const void*>());
    // The style draws the selection and hover background from a copy of the option. Its text is
    // cleared first, or the model's display text would appear underneath the columns.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, background.widget);
    // Checked after the background, so a row without an entry still looks selected when it is.
    if (!entry) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect.adjusted(8, 0, -8, 0);
    const qreal body = option.font.pointSizeF();
    const QFont captionMono = qm::tabs::monospaced(body * 0.85);
    int x = r.left();
    const int spacing = 8;

    // Method, 56 wide.
    QFont methodFont = qm::tabs::monospaced(body * 0.85, QFont::DemiBold);
    painter->setFont(methodFont);
    painter->setPen(methodColor(entry->method));
    painter->drawText(QRect(x, r.top(), 56, r.height()), Qt::AlignLeft | Qt::AlignVCenter, methodText(entry->method));
    x += 56 + spacing;

    // From the right: time (80), duration (70), status capsule.
    int right = r.right();
    painter->setFont(qm::tabs::caption(option.font));
    painter->setPen(qm::tabs::tertiary());
    painter->drawText(QRect(right - 80, r.top(), 80, r.height()), Qt::AlignRight | Qt::AlignVCenter,
                      timeText(*entry));
    right -= 80 + spacing;
    painter->setFont(captionMono);
    painter->setPen(qm::tabs::secondary());
    painter->drawText(QRect(right - 70, r.top(), 70, r.height()), Qt::AlignRight | Qt::AlignVCenter,
                      formattedDuration(*entry));
    right -= 70 + spacing;
    QFont statusFont = qm::tabs::monospaced(body * 0.85, QFont::Medium);
    painter->setFont(statusFont);
    const QString status = statusText(*entry);
    const QFontMetrics statusMetrics(statusFont);
    const int capsuleWidth = statusMetrics.horizontalAdvance(status) + 12;
    const int capsuleHeight = statusMetrics.height() + 4;
    const QRectF capsule(right - capsuleWidth, r.center().y() - capsuleHeight / 2.0, capsuleWidth, capsuleHeight);
    painter->setPen(Qt::NoPen);
    painter->setBrush(statusBackground(entry->statusCategory()));
    painter->drawRoundedRect(capsule, capsuleHeight / 2.0, capsuleHeight / 2.0);
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(capsule, Qt::AlignCenter, status);
    // The capsule's width depends on its text, so the path's end differs from row to row.
    right -= capsuleWidth + spacing;

    // The path, one line, cut in the middle.
    const QFont pathFont = qm::tabs::monospaced(body);
    painter->setFont(pathFont);
    painter->setPen(option.palette.color(QPalette::Text));
    // A narrow row can leave `right` before `x`; the width is then held at 0 instead of going
    // negative.
    const QString path =
        QFontMetrics(pathFont).elidedText(QString::fromStdString(entry->path), Qt::ElideMiddle, std::max(0, right - x));
    painter->drawText(QRect(x, r.top(), std::max(0, right - x), r.height()), Qt::AlignLeft | Qt::AlignVCenter, path);
    painter->restore();
}
