#include "Views/Widgets/QMWrappedLabel.hpp"

#include <QFont>
#include <QHash>
#include <QMargins>

#include <functional>

namespace {

// At most this many measures, of texts of at most this many characters in all.
constexpr qsizetype maxEntries = 4096;
constexpr qsizetype maxCharacters = 1 << 20;
// Longer texts are measured each time, as a plain label does.
constexpr qsizetype maxTextLength = 4096;

// What is measured: the height at a width, the size hint, the minimum size hint.
enum class Measure { heightForWidth, sizeHint, minimumSizeHint };

// Everything QLabel's own measure of a plain text reads.
struct Key {
    QString text;
    QFont font;
    Measure measure;
    int width;
    int values[17];
    bool operator==(const Key& other) const {
        return measure == other.measure && width == other.width &&
               std::equal(std::begin(values), std::end(values), std::begin(other.values)) && text == other.text &&
               font == other.font;
    }
};

size_t qHash(const Key& key, size_t seed = 0) {
    seed = qHashMulti(seed, key.text, key.font, static_cast<int>(key.measure), key.width);
    for (int value : key.values) seed = qHashMulti(seed, value);
    return seed;
}

struct Measures {
    QHash<Key, QSize> byKey;
    qsizetype characters = 0;
};

Measures& measures() {
    static Measures kept;
    return kept;
}

Key keyOf(const QLabel& label, Measure measure, int width) {
    const auto margins = label.contentsMargins();
    const auto minimum = label.minimumSize();
    const auto maximum = label.maximumSize();
    const auto policy = label.sizePolicy();
    return {label.text(),
            label.font(),
            measure,
            width,
            {minimum.width(), minimum.height(), maximum.width(), maximum.height(), margins.left(), margins.top(),
             margins.right(), margins.bottom(), label.margin(), label.indent(), static_cast<int>(label.alignment()),
             label.wordWrap() ? 1 : 0, static_cast<int>(label.layoutDirection()),
             static_cast<int>(label.textInteractionFlags()), label.frameWidth(), label.buddy() ? 1 : 0,
             label.logicalDpiY() * 8 + static_cast<int>(policy.horizontalPolicy()) * 2 +
                 (policy.hasHeightForWidth() ? 1 : 0)}};
}

template <class Measuring>
QSize kept(const QLabel& label, Measure measure, int width, Measuring measuring) {
    // Only plain text is kept (rich text may load anything). A selectable
    // word-wrapped text is measured by a text document whose answer depends on
    // what it was asked before: measured each time, as a plain label does.
    const bool selectable = label.textInteractionFlags() &
                            (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable);
    if (label.textFormat() != Qt::PlainText || label.text().size() > maxTextLength || (selectable && label.wordWrap()))
        return measuring();
    auto& all = measures();
    Key key = keyOf(label, measure, width);
    if (const auto found = all.byKey.constFind(key); found != all.byKey.cend()) return *found;
    const QSize size = measuring();
    if (all.byKey.size() >= maxEntries || all.characters + key.text.size() > maxCharacters) {
        all.byKey.clear();
        all.characters = 0;
    }
    all.characters += key.text.size();
    all.byKey.insert(std::move(key), size);
    return size;
}

}  // namespace

int QMWrappedLabel::heightForWidth(int width) const {
    return kept(*this, Measure::heightForWidth, width, [&] { return QSize(0, QLabel::heightForWidth(width)); }).height();
}

QSize QMWrappedLabel::sizeHint() const {
    return kept(*this, Measure::sizeHint, 0, [&] { return QLabel::sizeHint(); });
}

QSize QMWrappedLabel::minimumSizeHint() const {
    return kept(*this, Measure::minimumSizeHint, 0, [&] { return QLabel::minimumSizeHint(); });
}

std::size_t QMWrappedLabel::keptMeasures() { return static_cast<std::size_t>(measures().byKey.size()); }
std::size_t QMWrappedLabel::keptCharacters() { return static_cast<std::size_t>(measures().characters); }
