/*
 * Runs asynchronous work while a widget is shown: showing it starts a run, hiding it cancels the
 * run, and refresh starts a new one only when the key has changed. The task object is the widget's
 * child and watches it through an event filter.
 */
#include "Views/Shared/QMViewTask.hpp"

#include <QEvent>
#include <QWidget>

QMViewTask::QMViewTask(QWidget* widget, std::function<QString()> key, std::function<qm::async<void>()> work)
    : QObject(widget), widget_(widget), key_(std::move(key)), work_(std::move(work)) {
    widget_->installEventFilter(this);
    // A widget already on screen sends no Show event for the filter to catch, so its first run
    // starts here.
    if (widget_->isVisible()) {
        active_ = true;
        start(key_());
    }
}

void QMViewTask::refresh() {
    if (!active_) return;
    auto key = key_();
    if (key != runningKey_) start(std::move(key));
}

void QMViewTask::start(QString key) {
    runningKey_ = std::move(key);
    ++runs_;
    // Replacing the handle cancels the run of the old key.
    task_ = QMTask::spawn(work_());
}

bool QMViewTask::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        if (event->type() == QEvent::Show && !active_) {
            active_ = true;
            start(key_());
        } else if (event->type() == QEvent::Hide && active_ && !widget_->isVisible()) {
            active_ = false;
            task_.cancel();
        }
    }
    return QObject::eventFilter(watched, event);
}
