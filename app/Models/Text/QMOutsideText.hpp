#pragma once

// Text the program did not write itself (project names, folder paths,
// database, table and column names, cells, .env comments, notices that quote
// them, console lines, mail, error texts, hosting replies) reaches the window
// only through these calls and the plain label of Views/Widgets/QMPlainLabel.
//
// Qt takes a string for rich text when it merely looks like HTML: a label by
// default, a tooltip, a message box and an item's tooltip always. Rich text
// reads every <img src> from disk on the GUI thread, so a project called
// `<img src="/dev/zero">` would read that file the moment its name is shown.
// Labels show such text with Qt::PlainText; where Qt always guesses (tooltips,
// message boxes, ToolTipRole), the text goes in escaped inside a paragraph
// that keeps its spaces and line breaks, so that Qt takes it as rich text
// holding no markup at all. Texts the program writes in markup itself escape
// every piece of data inside them with escaped().
//
// Nothing here touches a widget; view models use it too.

#include <QString>

#include <string>

namespace qm::outside {

// How many characters a tooltip or message shows before it is cut.
inline constexpr qsizetype richLimit = 2000;

// `text` escaped for a place inside markup the program writes: "<", ">", "&"
// and '"' become entities.
QString escaped(const QString& text);
QString escaped(const std::string& text);

// `text` as a tooltip, message-box text or ToolTipRole value that Qt shows
// verbatim: cut to `limit` characters, escaped, in a paragraph that keeps its
// white space. An empty text stays empty (no tooltip).
QString rich(const QString& text, qsizetype limit = richLimit);
QString rich(const std::string& text, qsizetype limit = richLimit);
QString rich(const char* text, qsizetype limit = richLimit);  // UTF-8, such as an error's what()

// `text` for a menu item, a button or a tab, whose "&" marks a shortcut key:
// every "&" doubled, so that it shows as itself.
QString menuText(const QString& text);
QString menuText(const std::string& text);

// `text` cut to at most `limit` characters on a character boundary (never
// inside a surrogate pair or a combining sequence), ending in "…" when cut.
QString cut(const QString& text, qsizetype limit);
// The same over UTF-8 bytes, converting no more of them than the cut shows.
QString cut(const std::string& text, qsizetype limit);

}  // namespace qm::outside
