#pragma once

// The frame the maintenance sheets share: a window-modal dialog with a bold
// heading on top and, at the bottom, a close button and the sheet's action.

#include <QString>
#include <QStringList>

class QDialog;
class QLabel;
class QPushButton;
class QTreeWidget;
class QVBoxLayout;

namespace QMSheetFrame {

struct Parts {
    QVBoxLayout* layout = nullptr;  // the sheet's content goes here, before finish()
    QPushButton* close = nullptr;   // "Cancel", rejecting the dialog
    QPushButton* action = nullptr;  // the default button
};

// Names the dialog, makes it window-modal and gives it its heading.
Parts begin(QDialog* sheet, const QString& objectName, const QString& title);
// Adds the button row: `closeName`/`actionName` are the buttons' object names.
void finish(QDialog* sheet, Parts& parts, const QString& closeName, const QString& actionText,
            const QString& actionName);

// A label for an error, in the error colour.
QLabel* errorLabel(QDialog* sheet, const QString& objectName);

// A two-column list whose second column wraps its text instead of cutting it.
QTreeWidget* wrappingList(QDialog* sheet, const QString& objectName, const QStringList& headers);

}  // namespace QMSheetFrame
