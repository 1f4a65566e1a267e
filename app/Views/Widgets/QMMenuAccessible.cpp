#include "Views/Widgets/QMMenuAccessible.hpp"

#include "Models/Text/QMOutsideText.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMetaObject>
#include <QToolButton>

namespace {

// A button's text as read aloud: "&&" is an ampersand, a lone "&" marks the
// shortcut letter and is not read.
QString withoutShortcutMarks(const QString& text) {
    QString read;
    read.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
                read += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        read += text[i];
    }
    return read;
}

// The shortcut of a button's text ("Alt+S" for "&Save"), as Qt tells it.
QString shortcutOf(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) continue;
        if (text[i + 1] == QLatin1Char('&')) {
            ++i;
            continue;
        }
        return QKeySequence(Qt::ALT).toString(QKeySequence::NativeText) + text[i + 1];
    }
    return {};
}

// Qt's own tool button interface, but for the children: the menu the button
// opens, whatever the pop-up mode, is its one child.
class ToolButtonAccessible final : public QAccessibleWidget {
public:
    explicit ToolButtonAccessible(QToolButton* button) : QAccessibleWidget(button, QAccessible::Button) {
        addControllingSignal(QStringLiteral("clicked()"));
    }

    QToolButton* button() const { return qobject_cast<QToolButton*>(object()); }

    QAccessible::Role role() const override {
        auto* b = button();
        if (!b) return QAccessible::Button;
        if (!menu()) return b->isCheckable() ? QAccessible::CheckBox : QAccessible::PushButton;
        return b->popupMode() == QToolButton::DelayedPopup ? QAccessible::ButtonDropDown : QAccessible::ButtonMenu;
    }

    QString text(QAccessible::Text t) const override {
        auto* b = button();
        QString str;
        if (b && t == QAccessible::Name) {
            str = b->accessibleName();
            if (str.isEmpty()) str = withoutShortcutMarks(b->text());
        } else if (b && t == QAccessible::Accelerator) {
            str = shortcutOf(b->text());
        }
        return str.isEmpty() ? QAccessibleWidget::text(t) : str;
    }

    QAccessible::State state() const override {
        QAccessible::State st = QAccessibleWidget::state();
        if (auto* b = button()) {
            st.checkable = b->isCheckable();
            st.checked = b->isChecked();
            st.pressed = b->isDown();
            st.hotTracked = b->autoRaise();
            st.hasPopup = menu() != nullptr;
        }
        return st;
    }

    // The menu, closed or open, is the button's one child.
    int childCount() const override { return menu() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        QMenu* shown = menu();
        return index == 0 && shown ? QAccessible::queryAccessibleInterface(shown) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        QMenu* shown = menu();
        return child && shown && child->object() == shown ? 0 : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // An open menu lies over whatever it covers; a closed one is nowhere.
        QMenu* shown = menu();
        if (shown && shown->isVisible() && shown->geometry().contains(x, y))
            return QAccessible::queryAccessibleInterface(shown);
        return nullptr;
    }

    // As Qt's: the menu's action, and a plain button's press (or toggle).
    QStringList actionNames() const override {
        QStringList names;
        auto* b = button();
        if (!b || !b->isEnabled()) return names;
        if (menu()) names << showMenuAction();
        if (b->popupMode() == QToolButton::InstantPopup && menu()) return names;
        if (!menu()) {
            if (b->isCheckable()) names << toggleAction();
            names << pressAction();
        } else {
            names << pressAction();
        }
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& actionName) override {
        auto* b = button();
        if (!b || !b->isEnabled()) return;
        if (actionName == showMenuAction() && menu()) {
            // The menu runs an event loop of its own: it opens once the
            // reader's call has been answered.
            QMetaObject::invokeMethod(
                b,
                [b] {
                    b->setDown(true);
                    b->showMenu();
                },
                Qt::QueuedConnection);
        } else if (actionName == pressAction()) {
            b->click();
        } else if (actionName == toggleAction()) {
            b->toggle();
        } else {
            QAccessibleWidget::doAction(actionName);
        }
    }

    QStringList keyBindingsForAction(const QString& actionName) const override {
        auto* b = button();
        if (b && actionName == pressAction() && !b->shortcut().isEmpty()) return {b->shortcut().toString()};
        return {};
    }

private:
    QMenu* menu() const {
        auto* b = button();
        if (!b) return nullptr;
        if (QMenu* own = b->menu()) return own;
        return b->defaultAction() ? b->defaultAction()->menu() : nullptr;
    }
};

QAccessibleInterface* toolButtonInterface(const QString& className, QObject* object) {
    // Only a tool button itself: a class with an interface of its own is met
    // first on the way up from the object's class. Every tool button, with a
    // menu or not: the interface is made once, maybe while the button is
    // made (before it is given its menu), and asks for the menu each time.
    if (className != QLatin1String("QToolButton")) return nullptr;
    auto* button = qobject_cast<QToolButton*>(object);
    return button ? new ToolButtonAccessible(button) : nullptr;
}

}  // namespace

namespace qm::accessibility {

void installToolButtonInterface() { QAccessible::installFactory(toolButtonInterface); }

QAccessibleInterface* makeToolButtonInterface(QToolButton* button) { return new ToolButtonAccessible(button); }

void nameMenu(QMenu* menu, const QString& title) {
    if (!menu) return;
    menu->setTitle(qm::outside::menuText(title));
    // The title is the menu's action's text, which Qt also offers as its
    // tooltip, where it would be read as markup.
    menu->menuAction()->setToolTip(qm::outside::rich(title));
    menu->setAccessibleName(title);
}

}  // namespace qm::accessibility
