#pragma once

// Colours, fonts and small pieces the project tabs share.

#include <QColor>
#include <QFont>
#include <QString>

class QFileDialog;
class QLabel;
class QMessageBox;
class QToolButton;
class QWidget;

namespace qm::tabs {

QColor orange();
QColor green();
QColor blue();
QColor red();
// Secondary and tertiary text on the window's background.
QColor secondary();
QColor tertiary();
QFont monospaced(qreal pointSize, QFont::Weight weight = QFont::Normal);
// The caption size of the window's font.
QFont caption(const QFont& base);
void setTextColour(QWidget* widget, const QColor& colour);
// A small tool button showing a symbol beside its text.
QToolButton* symbolButton(const QString& text, const QString& symbol, const QString& objectName,
                          QWidget* parent = nullptr);
// A label showing a symbol.
QLabel* symbolLabel(const QString& symbol, const QColor& tint, int size, QWidget* parent = nullptr);
void setSymbol(QLabel* label, const QString& symbol, const QColor& tint, int size);
// A thin horizontal line.
QWidget* divider(QWidget* parent = nullptr);
// A window-modal save panel proposing `fileName`, deleted when closed; the
// caller connects `fileSelected` and opens it.
QFileDialog* savePanel(QWidget* parent, const QString& objectName, const QString& title, const QString& fileName);
// A window-modal alert with one OK button, deleted when closed, shown.
QMessageBox* alert(QWidget* parent, const QString& objectName, const QString& title, const QString& message);

}  // namespace qm::tabs
