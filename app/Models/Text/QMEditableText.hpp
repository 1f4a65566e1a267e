#pragma once

// What a text editor of the window can hold and lay out again at each key
// within a frame. Qt lays out a whole line (a one-line editor's whole text) on
// every change to it, at a cost that grows with the line, and shapes a
// grapheme cluster as one piece, at a cost that grows faster than its marks.
// A value past these bounds is not put in an editor, where a key would hold
// the window; the caller says why instead, or holds the value whole beside
// the editor. Nothing here touches a widget.

#include <QString>

namespace qm::editable {

// The longest line an editor lays out at each key (characters).
inline constexpr qsizetype longestLine = 100'000;
// The most combining marks (and joined characters) an editor shapes as one
// cluster at each key.
inline constexpr qsizetype longestCluster = 1'000;

// The longest run of code points that join the character before them into one
// cluster: combining marks, a zero-width joiner and the character it joins.
qsizetype longestJoinedRun(QStringView text);

// Whether a one-line editor can hold `text` whole and stay within a frame.
bool fitsLineEditor(QStringView text);

// Why a value can't be edited in a one-line editor, one sentence for the
// window to say ("This value is 240,003 characters long, …"); empty when it can.
QString lineEditorRefusal(QStringView text);

}  // namespace qm::editable
