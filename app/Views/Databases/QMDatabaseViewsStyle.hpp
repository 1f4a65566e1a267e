#pragma once

// Small pieces the database views share: the empty-state and error panels,
// secondary and faint text, and the brand tint of a main button.

#include <QString>

#include <functional>

class QLabel;
class QMessageBox;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace qm::dbviews {

// A centred panel: the symbol, a title and a description; `layout` receives
// the caller's extra controls under them. The description label is
// named "<objectName>Description".
QWidget* emptyState(const QString& objectName, const QString& symbol, const QString& title,
                    const QString& description, QVBoxLayout** layout = nullptr);
QLabel* descriptionLabel(QWidget* emptyState);
// Small text in the secondary (or the faint) colour.
void makeSecondary(QLabel* label, bool faint = false, bool small = true);
// The brand's tint on a prominent button.
void makeProminent(QPushButton* button);
// A window-modal question: `text`, then one destructive button `action`
// (named `actionName`) beside Cancel. `answered` gets true for the action,
// false for any other way out. Shown with open().
QMessageBox* confirmation(QWidget* parent, const QString& objectName, const QString& text, const QString& action,
                          const QString& actionName, std::function<void(bool)> answered);
QLabel* symbolLabel(const QString& symbol, int size, bool brand, QWidget* parent = nullptr);

}  // namespace qm::dbviews
