#include "Services/Support/QMQuit.hpp"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QWidget>

void QMQuit::now() {
    // Closing a modal dialog ends its own event loop; the innermost goes first
    // so that each exec() returns in order. A bounded number of rounds keeps a
    // dialog that refuses to close from holding the quit.
    for (int round = 0; round < 32; ++round) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) break;
        QPointer<QWidget> guard(modal);
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        if (guard && guard->isVisible() && QApplication::activeModalWidget() == modal) break;
    }
    if (auto& ask = terminate()) ask();
}

std::function<void()>& QMQuit::terminate() {
    static std::function<void()> ask = [] { QCoreApplication::quit(); };
    return ask;
}
