#pragma once

// The application's own threads for work that leaves the GUI thread: reading
// a large file, laying out or freeing a mail's document, and the like.
//
// None of it goes to Qt's global thread pool. Qt's raster painter splits a
// tall fill (a scroll bar, a group box's side, a gradient) into pieces that it
// hands to QThreadPool::globalInstance() and then waits for on the GUI thread;
// work of ours queued there would hold every such paint up until it ended,
// and the window would stop answering while a long read runs beside it.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <utility>

namespace qm::background {

// The pool: as many threads as the machine has cores, apart from Qt's.
QThreadPool& pool();

// Leaves Qt's global pool one thread, for Qt's own pieces of work alone (the
// pieces of a tall fill, a large picture scaled). A paint's pieces are small:
// handed to a thread each, the GUI thread waits until the last of them has
// been scheduled, which on a busy machine takes longer than the paint itself.
// The application does this once at start.
void settleQtPool();

// Runs `work` on the pool.
template <typename Work>
void run(Work work) {
    pool().start(std::move(work));
}

// Runs `work` on the pool and hands what it answers to `done` on the GUI
// thread (nothing when the application is gone by then).
template <typename Work, typename Done>
void run(Work work, Done done) {
    pool().start([work = std::move(work), done = std::move(done)]() mutable {
        auto answer = work();
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app, [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); },
            Qt::QueuedConnection);
    });
}

}  // namespace qm::background
