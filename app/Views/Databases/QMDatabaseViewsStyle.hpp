#pragma once

// Small pieces the database views share: the empty-state and error panels,
// secondary and faint text, and the brand tint of a main button.

#include <QString>

class QLabel;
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
QLabel* symbolLabel(const QString& symbol, int size, bool brand, QWidget* parent = nullptr);

}  // namespace qm::dbviews
