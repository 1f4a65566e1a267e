#pragma once

// A label that keeps its text to the room it is given: on one line cut at the
// head, the middle or the tail, or wrapped onto at most a few lines with the
// last one cut at its end. The whole text is its tooltip, and it is shown as
// text, never markup.

#include <QLabel>

class QMElidedLabel : public QLabel {
    Q_OBJECT
public:
    // One line, cut where `mode` says.
    explicit QMElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
    // Wrapped onto at most `lines` lines, the last cut at its end.
    QMElidedLabel(int lines, QWidget* parent);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }

    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return lines_ > 1; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refit();
    // The text as it fits `width`: at most `lines_` lines joined by line feeds.
    QString fitted(int width) const;

    Qt::TextElideMode mode_ = Qt::ElideRight;
    int lines_ = 1;
    QString full_;
};
