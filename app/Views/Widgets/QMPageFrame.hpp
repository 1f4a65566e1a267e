#pragma once

// The body of a destination page under its header: a divider, then a form
// that scrolls, with the pages' margins and spacing.

#include <QWidget>

class QVBoxLayout;

namespace qm::page {

// Adds the divider and the scrolling form to `column` (the page's own column,
// below its header) and answers the form; `formColumn` receives its layout.
QWidget* addScrollingForm(QWidget* page, QVBoxLayout* column, QVBoxLayout** formColumn);

}  // namespace qm::page
