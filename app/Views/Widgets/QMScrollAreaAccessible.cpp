#include "Views/Widgets/QMScrollAreaAccessible.hpp"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>

namespace {

class ScrollAreaAccessible final : public QAccessibleWidget {
public:
    explicit ScrollAreaAccessible(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

    int childCount() const override { return static_cast<int>(children().size()); }

    QAccessibleInterface* child(int index) const override {
        const QWidgetList list = children();
        if (index < 0 || index >= list.size()) return nullptr;
        return QAccessible::queryAccessibleInterface(list.at(index));
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        auto* widget = qobject_cast<QWidget*>(child->object());
        return widget ? static_cast<int>(children().indexOf(widget)) : -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override {
        auto* area = qobject_cast<QAbstractScrollArea*>(widget());
        if (!area || !area->isVisible()) return nullptr;
        for (QWidget* child : children())
            if (QRect(child->mapToGlobal(QPoint(0, 0)), child->size()).contains(x, y))
                return QAccessible::queryAccessibleInterface(child);
        return nullptr;
    }

private:
    // Read anew at each question: which scroll bars show changes at any time.
    QWidgetList children() const {
        QWidgetList list;
        auto* area = qobject_cast<QAbstractScrollArea*>(widget());
        if (!area) return list;
        if (QWidget* viewport = area->viewport()) list.append(viewport);
        for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
            if (bar && bar->isVisible() && bar->parentWidget()) list.append(bar->parentWidget());
        if (QWidget* corner = area->cornerWidget(); corner && corner->isVisible()) list.append(corner);
        return list;
    }
};

QAccessibleInterface* scrollAreaInterface(const QString& className, QObject* object) {
    // Only where Qt would answer with its scroll area interface: a class
    // with an interface of its own (an item view, a text editor) is met
    // first on the way up from the object's class.
    if (className != QLatin1String("QScrollArea") && className != QLatin1String("QAbstractScrollArea")) return nullptr;
    auto* area = qobject_cast<QAbstractScrollArea*>(object);
    return area ? new ScrollAreaAccessible(area) : nullptr;
}

}  // namespace

namespace qm::accessibility {

void installScrollAreaInterface() { QAccessible::installFactory(scrollAreaInterface); }

QAccessibleInterface* makeScrollAreaInterface(QAbstractScrollArea* area) { return new ScrollAreaAccessible(area); }

}  // namespace qm::accessibility
