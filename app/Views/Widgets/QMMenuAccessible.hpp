#pragma once

// What assistive technology is told of menus and of the buttons that open
// them. A pop-up menu is a window of its own that Qt lists nowhere in the
// tree while it is closed, and a tool button that opens its menu on a click
// (the sidebar's Add, a row's Actions) lists no child: a reader walking the
// window finds the button but never what it offers. The interface installed
// here for tool buttons lists the button's menu as its one child; otherwise
// it tells what Qt's own tells (its name, that it opens a menu, its
// actions), except that the menu's action opens the menu for every kind of
// menu button. Menus get a name through nameMenu.

class QAccessibleInterface;
class QMenu;
class QString;
class QToolButton;

namespace qm::accessibility {

// Answers tool buttons with the interface above from now on; once a
// QApplication exists. Calling it again changes nothing.
void installToolButtonInterface();

// The interface installToolButtonInterface gives `button`, made afresh (for
// tests; the caller owns it).
QAccessibleInterface* makeToolButtonInterface(QToolButton* button);

// Gives the menu its title and the name assistive technology reads for it.
// `title` is read as plain text (an ampersand is no shortcut mark, markup is
// no markup): it may hold outside data.
void nameMenu(QMenu* menu, const QString& title);

}  // namespace qm::accessibility
