#pragma once

// Labels that show their texts verbatim (Qt::PlainText), for every text the
// program did not write itself: names, paths, cells, comments, error texts.
// A QLabel left at its default guesses rich text from anything that looks
// like HTML, and rich text loads <img src> from disk (see
// Models/Text/QMOutsideText.hpp for tooltips and message boxes).

#include "Models/Text/QMOutsideText.hpp"

#include <QString>

class QLabel;
class QWidget;

namespace qm::outside {

// A new label that shows `text` verbatim.
QLabel* label(const QString& text, QWidget* parent);
QLabel* label(QWidget* parent);
// Makes `label` show every text verbatim from now on; answers it.
QLabel* plain(QLabel* label);
// Lets the developer select `label`'s text with the mouse; answers it. A
// selectable label lays its text out in a text document, again at every
// change and paint: a label on one line becomes selectable when the pointer
// first comes over it or presses on it, and measures and paints as a plain
// label until then (the two measure alike on one line). A word-wrapped label
// becomes selectable at once (its document wraps otherwise).
QLabel* selectable(QLabel* label);

}  // namespace qm::outside
