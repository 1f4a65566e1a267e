#pragma once

// The pieces the overview's sections build their rows from: a labelled row
// (label on the left, content on the right), the disclosure button of a
// collapsible group, monospaced and small text, and the time of day as the
// sections show it.

#include "Core/QMDate.hpp"
#include "Models/QMServerStatus.hpp"

#include <QString>

class QFont;
class QLabel;
class QLayout;
class QToolButton;
class QWidget;

namespace qm::overviewRows {

// "Label    content", named `name`; the content keeps its own size.
QWidget* labelled(const QString& label, QWidget* content, const char* name, QWidget* parent);
QWidget* labelled(const QString& label, QLayout* content, const char* name, QWidget* parent);
// A value in the secondary colour (selectable).
QLabel* value(const QString& text, const char* name, QWidget* parent);
// A checkable arrow button that opens and closes a group.
QToolButton* disclosure(const QString& text, const char* name, QWidget* parent);
void setDisclosed(QToolButton* button, bool open);
QFont monospaced(const QFont& base, qreal pointSize = 0);
// The time of a date in the locale's short time style.
QString timeOfDay(QMDate date);
// "stopped", "starting", "building", "running", "stopping" or "error".
QString statusText(QMServerStatus status);
// Removes and deletes every item and widget of a layout.
void clear(QLayout* layout);

}  // namespace qm::overviewRows
