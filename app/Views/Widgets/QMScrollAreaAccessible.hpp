#pragma once

// What assistive technology is told of a scroll area (a QScrollArea, or a
// QAbstractScrollArea no more particular interface answers for): its
// viewport, then the scroll bars and the corner widget that are shown, as Qt
// tells them. Qt's own interface reads the child a reader asks for by its
// place in that list without looking at how long the list is now; a reader
// that counted the children before a scroll bar was hidden (a page hidden, a
// console filled or cleared) then makes it read past the list's end, taking
// whatever lies there for a widget. This one answers no child there.

class QAbstractScrollArea;
class QAccessibleInterface;

namespace qm::accessibility {

// Answers scroll areas with the interface above from now on; once a
// QApplication exists. Calling it again changes nothing.
void installScrollAreaInterface();

// The interface installScrollAreaInterface gives `area`, made afresh (for
// tests; the caller owns it).
QAccessibleInterface* makeScrollAreaInterface(QAbstractScrollArea* area);

}  // namespace qm::accessibility
