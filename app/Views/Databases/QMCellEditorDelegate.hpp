#pragma once

// The table browser's cell editor: a one-line editor the grid's view creates,
// places and deletes (with its rows when they are replaced), holding the
// whole value however long. Its text goes to the model through setData as it
// is typed; Return and Escape end the edit through the callbacks; leaving
// the editor keeps it open, as the browser's edit is ended only by a key or
// a button.

#include <QPointer>
#include <QStyledItemDelegate>

#include <functional>

class QLineEdit;

class QMCellEditorDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The text the edit holds now.
    std::function<QString()> editingText;
    std::function<void()> onCommit;
    std::function<void()> onCancel;
    QFont editorFont;

    // The open editor; none once the view let it go.
    QLineEdit* editor() const { return editor_; }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    mutable QPointer<QLineEdit> editor_;
};
