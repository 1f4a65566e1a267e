#include "Views/Widgets/QMWholeLineEdit.hpp"

#include <QLineEdit>

#include <limits>

namespace qm::widgets {

void holdWholeText(QLineEdit* editor) {
    // Before any text: setMaxLength sets the text again, cut to the limit.
    editor->setMaxLength(std::numeric_limits<int>::max());
}

QLineEdit* wholeLineEdit(const QString& text, QWidget* parent) {
    auto* editor = new QLineEdit(parent);
    holdWholeText(editor);
    editor->setText(text);
    return editor;
}

}  // namespace qm::widgets
