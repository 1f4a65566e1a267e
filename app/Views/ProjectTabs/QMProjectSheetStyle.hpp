#pragma once

// The look the project sheets share: caption-sized texts in the secondary or
// tertiary shade or a colour of their own, the warning and error colours,
// symbols as small labels, and the brand-tinted main button.

#include <QColor>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QString>

#include <optional>

class QDialog;
class QFont;
class QLabel;
class QPushButton;
class QWidget;

namespace QMProjectSheetStyle {

inline const QColor warningColor{230, 126, 0};
inline const QColor errorColor{210, 40, 40};
inline const QColor installedColor{40, 160, 70};
inline constexpr double secondary = 0.6;
inline constexpr double tertiary = 0.4;

// The widget's text colour at the given opacity.
QColor textShade(const QWidget* widget, double alpha);
bool isDark(const QWidget* widget);
// A wrapping caption-sized label in `color`, else in the text colour at `alpha`.
QLabel* caption(const QString& text, QWidget* parent, std::optional<QColor> color, double alpha = secondary);
// A caption whose `quoted` words (between backticks) are set as code.
QLabel* codeCaption(const QString& text, QWidget* parent, double alpha = tertiary);
// A symbol drawn into a label of `size` points.
QLabel* symbol(const QString& name, const QColor& tint, int size, QWidget* parent);
// The fixed-pitch font at the size of `like`.
QFont monospaced(const QFont& like);
// Tints the button with the brand colour while it can be pressed.
void tintMainButton(QPushButton* button);
// The sheet's one column: `width` wide, the sheet as tall as its content.
// Answers the column's layout.
QVBoxLayout* column(QDialog* sheet, int width);
// A framed group of a form added to `into`; answers the group's layout.
QVBoxLayout* framedGroup(QWidget* parent, QVBoxLayout* into, int spacing);
// A row of a form added to `into`: the title at the leading edge; the
// content goes after it.
QHBoxLayout* labelledRow(const QString& title, QWidget* parent, QVBoxLayout* into);
// A titled control of a form (a field, a picker), named and made in such a row.
template <class Control>
Control* labelled(const QString& title, const QString& objectName, QWidget* parent, QVBoxLayout* into) {
    auto* row = labelledRow(title, parent, into);
    auto* control = new Control(parent);
    control->setObjectName(objectName);
    control->setAccessibleName(title);
    row->addWidget(control, 1);
    return control;
}
// The button row: "Cancel" (Escape) at the leading edge, the tinted main
// button (Return) at the trailing one, named `mainName`.
QHBoxLayout* buttonRow(QWidget* parent, const QString& mainTitle, const QString& mainName, QPushButton** cancel,
                       QPushButton** main);

}  // namespace QMProjectSheetStyle
