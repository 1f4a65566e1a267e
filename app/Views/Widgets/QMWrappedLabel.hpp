#pragma once

// A plain-text label that remembers what its text measures. A layout asks a
// word-wrapped label for its height at a width many times, and Qt lays the
// text out afresh each time (shaping every word); the detail column asks
// again for every label each time any of its rows changes, and a label made
// anew measures its text again. The measures are kept for the whole program,
// keyed by everything that decides them (text, font, width, margins, indent,
// alignment, ...), so a label showing a text measured before, in a new row or
// on another project's page, is not measured again. Bounded: a few thousand
// entries, and long texts are not kept.

#include <QLabel>

#include <cstddef>

class QMWrappedLabel : public QLabel {
public:
    explicit QMWrappedLabel(QWidget* parent = nullptr) : QLabel(parent) {}
    QMWrappedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // How many measures are kept now, and the characters of their texts.
    static std::size_t keptMeasures();
    static std::size_t keptCharacters();
};
