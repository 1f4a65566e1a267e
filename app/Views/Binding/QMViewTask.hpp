#pragma once

// A task that belongs to a widget while it is on screen: it starts when the
// widget is shown, is cancelled when the widget is hidden or goes, and is
// cancelled and started again whenever its key changes while the widget shows.
// A run that ended is not repeated until the key changes or the widget comes
// on screen again. Lives on the GUI thread.

#include <QObject>
#include <QString>

#include "Core/Async.hpp"
#include "Services/Async/QMTask.hpp"

#include <functional>

class QWidget;

class QMViewTask : public QObject {
    Q_OBJECT

public:
    // `key` is asked each time refresh() runs; `work` makes one run.
    QMViewTask(QWidget* widget, std::function<QString()> key, std::function<qm::async<void>()> work);

    // Reads the key again: a changed key restarts the task while the widget shows.
    void refresh();

    // The key of the current (or last) run; empty before the first.
    const QString& runningKey() const { return runningKey_; }
    const QMTask& task() const { return task_; }
    // How many runs were started.
    int runs() const { return runs_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void start(QString key);

    QWidget* widget_;
    std::function<QString()> key_;
    std::function<qm::async<void>()> work_;
    QMTask task_;
    QString runningKey_;
    bool active_ = false;
    int runs_ = 0;
};
