#include "Views/Window/QMAppWindows.hpp"

#include <QWidget>

QMAppWindows::QMAppWindows(QObject* parent) : QObject(parent) {}

QMAppWindows::~QMAppWindows() {
    for (const auto& window : owned_) delete window.data();
}

void QMAppWindows::add(const QString& id, Factory make, Closing closing) {
    factories_.insert(id, std::move(make));
    closings_.insert(id, closing);
}

void QMAppWindows::adopt(const QString& id, QWidget* window) { windows_.insert(id, window); }

QWidget* QMAppWindows::window(const QString& id) const { return windows_.value(id).data(); }

QWidget* QMAppWindows::open(const QString& id) {
    QWidget* shown = window(id);
    if (!shown) {
        auto make = factories_.value(id);
        if (!make) return nullptr;
        shown = make();
        if (!shown) return nullptr;
        // Closing hides the window and keeps it for the next opening, or
        // destroys it (also out of the accessibility tree, where a hidden
        // window is still listed).
        shown->setAttribute(Qt::WA_DeleteOnClose, closings_.value(id, Closing::hides) == Closing::destroys);
        if (shown->objectName().isEmpty()) shown->setObjectName(id + QStringLiteral("Window"));
        windows_.insert(id, shown);
        owned_.removeIf([](const QPointer<QWidget>& window) { return window.isNull(); });
        owned_.append(shown);
    }
    shown->show();
    shown->setWindowState(shown->windowState() & ~Qt::WindowMinimized);
    shown->raise();
    shown->activateWindow();
    return shown;
}
