// The application's work off the GUI thread, beside the window's paints.

#include "Services/Async/QMBackgroundWork.hpp"

#include <gtest/gtest.h>

#include <QLinearGradient>
#include <QPainter>
#include <QSemaphore>
#include <QTest>
#include <QWidget>

#include <atomic>

namespace {

// A widget whose paint Qt's painter hands to threads in pieces: a gradient
// as tall as the widget, and a line down its side.
class TallGradient : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, width(), 0);
        gradient.setColorAt(0, Qt::white);
        gradient.setColorAt(1, Qt::darkGray);
        painter.fillRect(rect(), gradient);
        painter.drawLine(0, 0, 0, height());
        ++paints;
    }

public:
    int paints = 0;
};

}  // namespace

TEST(QMBackgroundWorkUITests, TheWindowPaintsWhileEveryThreadOfTheBackgroundWorkIsBusy) {
    // Every thread of the pool is held by work that lasts until the paint is
    // done, or gives up after a while.
    const int threads = qm::background::pool().maxThreadCount();
    QSemaphore started;
    QSemaphore release;
    std::atomic<int> gaveUp{0};
    for (int i = 0; i < threads; ++i)
        qm::background::run([&] {
            started.release();
            if (!release.tryAcquire(1, 20000)) ++gaveUp;
        });
    ASSERT_TRUE(started.tryAcquire(threads, 20000));

    TallGradient window;
    window.resize(400, 900);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.paints = 0;
    window.repaint();
    const int paints = window.paints;
    release.release(threads);
    qm::background::pool().waitForDone();

    EXPECT_GE(paints, 1);
    EXPECT_EQ(gaveUp.load(), 0) << "the paint waited for the background work to end";
}
