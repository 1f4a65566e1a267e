#include "Models/Text/QMOutsideText.hpp"

#include <QTextBoundaryFinder>

namespace qm::outside {

QString escaped(const QString& text) { return text.toHtmlEscaped(); }

QString escaped(const std::string& text) { return escaped(QString::fromStdString(text)); }

QString rich(const QString& text, qsizetype limit) {
    if (text.isEmpty()) return {};
    // A paragraph is always taken for rich text, so the escaped entities show
    // as the characters they stand for.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + escaped(cut(text, limit)) + QStringLiteral("</p>");
}

QString rich(const std::string& text, qsizetype limit) { return rich(cut(text, limit), limit); }

QString rich(const char* text, qsizetype limit) { return rich(std::string(text ? text : ""), limit); }

QString menuText(const QString& text) {
    QString doubled = text;
    return doubled.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString menuText(const std::string& text) { return menuText(QString::fromStdString(text)); }

QString cut(const QString& text, qsizetype limit) {
    if (limit < 1) return {};
    if (text.size() <= limit) return text;
    // Only the neighbourhood of the cut is looked at: a grapheme cluster is
    // short, so a window a little past the limit holds the boundary.
    const QString window = text.left(limit + 64);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
    finder.setPosition(limit);
    qsizetype at = limit;
    if (!finder.isAtBoundary()) {
        const auto previous = finder.toPreviousBoundary();
        at = previous > 0 ? previous : limit;
    }
    if (at > 0 && at < window.size() && window.at(at - 1).isHighSurrogate()) --at;
    return window.left(at) + QChar(0x2026);
}

QString cut(const std::string& text, qsizetype limit) {
    if (limit < 1) return {};
    // A character is at most four UTF-8 bytes: no more than that many bytes
    // (and the rest of a sequence cut there) can reach the shown part.
    const std::size_t budget = static_cast<std::size_t>(limit) * 4 + 4;
    if (text.size() <= budget) return cut(QString::fromStdString(text), limit);
    std::size_t end = budget;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    QString head = QString::fromUtf8(text.data(), static_cast<qsizetype>(end));
    // More follows in any case: the text is cut even when the head fits.
    if (head.size() > limit) return cut(head, limit);
    return head + QChar(0x2026);
}

}  // namespace qm::outside
