#pragma once

// The confirmation between "Update All Project Dependencies…" and the bulk
// update: while the application state's update-all request is set, the window
// asks "Update packages in 3 projects?" and names them; "Update All" starts the
// update of every updatable project, "Cancel" does nothing. Closing it either
// way clears the request. The projects are read anew on every change, so one
// that starts building meanwhile drops out.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <string>
#include <vector>

class QWidget;
class QMAppViewModel;

class QMUpdateAllConfirmation : public QObject {
    Q_OBJECT

public:
    QMUpdateAllConfirmation(QWidget* window, QMAppViewModel& appVM);

    // "Update packages in 1 project?", "… 3 projects?".
    static QString title(std::size_t count);
    // The names as an English list, a full stop, and what the update does.
    static QString message(const std::vector<std::string>& names);
    // "a", "a and b", "a, b, and c".
    static QString list(const std::vector<std::string>& names);

    // The open dialog; none while the request is clear.
    QMessageBox* dialog() const { return dialog_.data(); }
    QPushButton* updateAllButton() const { return updateAll_.data(); }
    QPushButton* cancelButton() const { return cancel_.data(); }

private:
    void follow();
    void refresh();

    QPointer<QWidget> window_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMessageBox> dialog_;
    QPointer<QPushButton> updateAll_;
    QPointer<QPushButton> cancel_;
};
