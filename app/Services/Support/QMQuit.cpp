#include "Services/Support/QMQuit.hpp"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QWidget>

void QMQuit::now() {
    // Every open modal dialog and sheet ends, the innermost first, so that
    // each exec() returns in order. It is ended, not asked: a sheet that
    // refuses to be dismissed (the welcome sheet, a sheet whose work is under
    // way) must not keep the program from quitting. A bounded number of rounds
    // keeps a widget that reopens itself from holding the quit.
    for (int round = 0; round < 32; ++round) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) break;
        QPointer<QWidget> guard(modal);
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->done(QDialog::Rejected);
        else
            modal->close();
        if (guard && guard->isVisible()) guard->hide();
        if (guard && guard->isVisible() && QApplication::activeModalWidget() == modal) break;
    }
    if (auto& ask = terminate()) ask();
}

std::function<void()>& QMQuit::terminate() {
    // Ending the event loop outright: Qt's own quit asks every window first and
    // gives up when one refuses to close.
    static std::function<void()> ask = [] { QCoreApplication::exit(0); };
    return ask;
}
