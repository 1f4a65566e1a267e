#include "Views/Databases/QMCellEditorDelegate.hpp"

#include "Views/Widgets/QMWholeLineEdit.hpp"

#include <QKeyEvent>
#include <QLineEdit>

QWidget* QMCellEditorDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                           const QModelIndex& index) const {
    auto* editor = new QLineEdit(parent);
    editor->setObjectName(QStringLiteral("cellEditor"));
    // Named by its column, as the header shows it, for assistive technology
    // (a name is read as plain text).
    const QString column =
        index.model() ? index.model()->headerData(index.column(), Qt::Horizontal, Qt::DisplayRole).toString() : QString();
    editor->setAccessibleName(column.isEmpty() ? QStringLiteral("Cell value") : column);
    editor->setAccessibleDescription(QStringLiteral("Return saves the value, Escape leaves it as it was."));
    // The model opens an editor only for a value it holds within a frame;
    // the editor holds all of it.
    qm::widgets::holdWholeText(editor);
    editor->setFont(editorFont);
    editor->setFrame(false);
    auto* self = const_cast<QMCellEditorDelegate*>(this);
    QObject::connect(editor, &QLineEdit::textEdited, self, [self, editor] { Q_EMIT self->commitData(editor); });
    editor_ = editor;
    return editor;
}

void QMCellEditorDelegate::setEditorData(QWidget* editor, const QModelIndex&) const {
    auto* line = static_cast<QLineEdit*>(editor);
    const QString text = editingText ? editingText() : QString();
    if (line->text() != text) line->setText(text);
}

void QMCellEditorDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
    model->setData(index, static_cast<QLineEdit*>(editor)->text(), Qt::EditRole);
}

void QMCellEditorDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const {
    if (editor == editor_) editor_ = nullptr;
    QStyledItemDelegate::destroyEditor(editor, index);
}

bool QMCellEditorDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched != editor_ || !editor_) return false;
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Return stores the cell and ends there: the sheet's default button
        // would otherwise close it.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (onCommit) onCommit();
            return true;
        }
        if (key == Qt::Key_Escape) {
            if (onCancel) onCancel();
            return true;
        }
    }
    return false;
}
