#include "Views/Widgets/QMPlainLabel.hpp"

#include "Views/Widgets/QMWrappedLabel.hpp"

#include <QEvent>
#include <QLabel>

namespace qm::outside {

QLabel* label(const QString& text, QWidget* parent) {
    // Word-wrapped by many of its users: its heights are kept.
    auto* label = new QMWrappedLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* label(QWidget* parent) { return label(QString(), parent); }

QLabel* plain(QLabel* label) {
    if (label) label->setTextFormat(Qt::PlainText);
    return label;
}

namespace {

// Turns its label selectable when the pointer comes over it, then goes.
class SelectableOnPointer : public QObject {
public:
    explicit SelectableOnPointer(QLabel* label) : QObject(label) { label->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::Enter && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick)
            return false;
        auto* label = static_cast<QLabel*>(watched);
        label->removeEventFilter(this);
        // Before the label handles the press, so that it starts a selection.
        label->setTextInteractionFlags(label->textInteractionFlags() | Qt::TextSelectableByMouse);
        deleteLater();
        return false;
    }
};

}  // namespace

QLabel* selectable(QLabel* label) {
    if (!label) return label;
    if (label->wordWrap() || label->textFormat() != Qt::PlainText)
        label->setTextInteractionFlags(label->textInteractionFlags() | Qt::TextSelectableByMouse);
    else
        new SelectableOnPointer(label);
    return label;
}

}  // namespace qm::outside
