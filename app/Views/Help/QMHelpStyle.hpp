#pragma once

// The few text styles the help, legal and welcome views share.

#include <QString>

class QLabel;
class QWidget;

namespace QMHelpStyle {

// A bold heading, `scale` times the normal text size.
QLabel* title(const QString& text, QWidget* parent, double scale = 1.6);

// Gives a label the dimmed colour of secondary text.
void dim(QLabel* label);

}  // namespace QMHelpStyle
