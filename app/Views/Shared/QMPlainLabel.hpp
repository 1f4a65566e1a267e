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

}  // namespace qm::outside
