/*
 * Decides whether a text is cheap enough for a one-line editor, by its length and its longest
 * joined run. The check and the refusal sentence test the same two bounds, so they must change
 * together.
 */
#include "Models/Text/QMEditableText.hpp"

#include <QLocale>

#include <algorithm>

namespace qm::editable {

qsizetype longestJoinedRun(QStringView text) {
    qsizetype longest = 0, run = 0;
    bool afterJoiner = false;
    for (qsizetype at = 0; at < text.size();) {
        char32_t c = text[at].unicode();
        qsizetype size = 1;
        if (QChar::isHighSurrogate(c) && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[at], text[at + 1]);
            size = 2;
        }
        const bool joiner = c == 0x200D;
        // The base character is not counted: "e" with two combining accents gives 2. A joiner and
        // the character after it both count, so two emoji joined by U+200D also give 2.
        if (joiner || afterJoiner || QChar::isMark(c))
            longest = std::max(longest, ++run);
        else
            run = 0;
        afterJoiner = joiner;
        at += size;
    }
    return longest;
}

bool fitsLineEditor(QStringView text) {
    // Length is tested first, so the scan here covers at most longestLine UTF-16 units.
    return text.size() <= longestLine && longestJoinedRun(text) <= longestCluster;
}

QString lineEditorRefusal(QStringView text) {
    if (text.size() > longestLine)
        return QStringLiteral("This value is %1 characters long, more than the %2 that can be edited here.")
            .arg(QLocale().toString(static_cast<qlonglong>(text.size())),
                 QLocale().toString(static_cast<qlonglong>(longestLine)));
    if (longestJoinedRun(text) > longestCluster)
        return QStringLiteral("This value joins more than %1 combining marks into one character, too many to edit "
                              "here.")
            .arg(QLocale().toString(static_cast<qlonglong>(longestCluster)));
    return {};
}

}  // namespace qm::editable
