#pragma once

// One-line editors that hold the whole text they are given. A QLineEdit
// keeps at most 32,767 characters unless told otherwise and drops the rest
// without a word, from setText and from a paste alike; a field whose text is
// saved must never hand back such a cut value as if it were whole.

#include <QString>

class QLineEdit;
class QWidget;

namespace qm::widgets {

// Lifts the editor's length limit.
void holdWholeText(QLineEdit* editor);

// A line editor holding `text` whole.
QLineEdit* wholeLineEdit(const QString& text, QWidget* parent);

}  // namespace qm::widgets
