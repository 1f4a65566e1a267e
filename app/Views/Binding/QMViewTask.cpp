#include "Views/Binding/QMViewTask.hpp"

#include <QEvent>
#include <QPointer>
#include <QWidget>

QMViewTask::QMViewTask(QWidget* widget, std::function<QString()> key, std::function<qm::async<void>()> work)
    : QObject(widget), widget_(widget), key_(std::move(key)), work_(std::move(work)) {
    widget_->installEventFilter(this);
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

namespace {
// A task begins on the next turn of the event loop: the run is made only then,
// and only while its view task (and so the widget) still exists.
qm::async<void> whileAlive(QPointer<QMViewTask> owner, std::function<qm::async<void>()> work) {
    if (!owner) co_return;
    auto run = work();
    co_await std::move(run);
}
}  // namespace

void QMViewTask::start(QString key) {
    runningKey_ = std::move(key);
    ++runs_;
    // Replacing the handle cancels the run of the old key.
    task_ = QMTask::spawn(whileAlive(QPointer<QMViewTask>(this), work_));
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
