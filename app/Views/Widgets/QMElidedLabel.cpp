/*
 * Keeps the whole text apart from what QLabel holds: setFullText stores it, and refit hands the
 * label a version cut for the current width. Each resize cuts again from the stored text, so a
 * label that grows shows more of it. Text given straight to setText lasts only until the next
 * refit.
 */
#include "Views/Widgets/QMElidedLabel.hpp"

#include "Models/Text/QMOutsideText.hpp"

#include <QTextLayout>

QMElidedLabel::QMElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    // As wide as the row allows, however long the text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QMElidedLabel::QMElidedLabel(int lines, QWidget* parent) : QLabel(parent), lines_(std::max(lines, 1)) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(lines_ > 1);
    setSizePolicy(policy);
}

void QMElidedLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(qm::outside::rich(text));
    refit();
    updateGeometry();
}

QSize QMElidedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) * 3, fontMetrics().lineSpacing()};
}

int QMElidedLabel::heightForWidth(int width) const {
    // The height follows from the line feeds in the fitted text: two feeds mean three lines, and
    // an empty text still takes one.
    const auto count = fitted(width).count(QLatin1Char('\n')) + 1;
    return int(count) * fontMetrics().lineSpacing() + contentsMargins().top() + contentsMargins().bottom();
}

void QMElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

QString QMElidedLabel::fitted(int width) const {
    width = std::max(width, 0);
    const auto metrics = fontMetrics();
    if (lines_ == 1) return metrics.elidedText(full_, mode_, width);
    QString text = full_;
    // One space per line feed, so the only feeds in the result are those joined in below, which
    // heightForWidth counts.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(text, font());
    layout.beginLayout();
    QStringList shown;
    for (int i = 0; i < lines_; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        const auto part = text.mid(line.textStart(), line.textLength());
        // With two lines allowed and 50 characters, a second line covering 20 to 37 leaves a rest,
        // so everything from 20 on is elided.
        if (i + 1 == lines_ && line.textStart() + line.textLength() < text.size())
            shown << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
        else
            shown << part.trimmed();
    }
    layout.endLayout();
    return shown.join(QLatin1Char('\n'));
}

void QMElidedLabel::refit() { setText(fitted(width())); }
