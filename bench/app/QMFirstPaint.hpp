#pragma once

// What the start benchmarks' programs share (Qt alone, so that the bare window
// program links nothing else): the time since the launcher started the program,
// the CPU the process has used, the moment a window is first painted, and the
// first flush that put a list's rows on screen.

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace qmbench {

// Milliseconds from QM_BENCH_LAUNCHED_NS (the launcher's clock, in ns, taken
// right before it executed this program) to now; -1 without it.
inline double msSinceLaunch() {
    const char* launched = std::getenv("QM_BENCH_LAUNCHED_NS");
    if (!launched) return -1;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return static_cast<double>(now - std::stoll(launched)) / 1e6;
}

// CPU time (user and system, every thread) the process has used so far, in ms.
inline double processCPUms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Calls `then` once, right after the first paint of `window`.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* window, std::function<void()> then) : then_(std::move(then)) { window->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && then_) {
            auto then = std::move(then_);
            then_ = nullptr;
            QTimer::singleShot(0, then);
        }
        return false;
    }

private:
    std::function<void()> then_;
};

// Whether the row at `rect` (device pixels of `image`) carries something
// drawn: enough pixels that differ clearly from the colour most of the row has
// (its background), as a row's text does.
inline bool rowHasInk(const QImage& image, const QRect& rect) {
    const QRect row = rect.intersected(image.rect());
    if (row.isEmpty()) return false;
    QHash<QRgb, int> counts;
    for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x <= row.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), background = it.key();
    int ink = 0;
    for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x <= row.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            const int difference = std::abs(qRed(pixel) - qRed(background)) + std::abs(qGreen(pixel) - qGreen(background)) +
                                   std::abs(qBlue(pixel) - qBlue(background));
            if (difference > 96) ++ink;
        }
    return ink >= 6;
}

// What a flush put on screen for a list: how many of its rows were visible in
// the viewport and how many of those carried ink in the window's image as the
// platform holds it (the offscreen platform's backing store, the X server's
// window).
struct FlushedRows {
    int visible = 0;
    int painted = 0;
};

inline FlushedRows flushedRows(QAbstractItemView* view) {
    FlushedRows rows;
    QWidget* window = view->window();
    QScreen* screen = window->screen();
    if (!screen || !view->model()) return rows;
    const QImage image = screen->grabWindow(window->winId()).toImage();
    const qreal ratio = image.width() > 0 && window->width() > 0 ? qreal(image.width()) / window->width() : 1.0;
    const QRect viewport = view->viewport()->rect();
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        const int count = view->model()->rowCount(parent);
        for (int row = 0; row < count; ++row) {
            const QModelIndex index = view->model()->index(row, 0, parent);
            const QRect rect = view->visualRect(index).intersected(viewport);
            if (!rect.isEmpty() && rect.height() >= view->visualRect(index).height()) {
                ++rows.visible;
                const QPoint topLeft = view->viewport()->mapTo(window, rect.topLeft());
                const QRect inWindow(topLeft * ratio, rect.size() * ratio);
                if (rowHasInk(image, inWindow)) ++rows.painted;
            }
            if (view->model()->hasChildren(index)) walk(index);
        }
    };
    walk({});
    return rows;
}

// Calls `then` with the time since launch, the process's CPU time and the rows
// seen on screen, at the end of the first flush after which the list `view`
// holds at least `wanted` rows (as `rows` counts them) and every row visible
// in its viewport is on screen with its text. The time is taken as the flush
// ends, before the window's image is read back.
class RowsFlushed : public QObject {
public:
    RowsFlushed(QAbstractItemView* view, std::function<int()> rows, int wanted,
                std::function<void(double ms, double cpuMs, FlushedRows)> then)
        : view_(view), rows_(std::move(rows)), wanted_(wanted), then_(std::move(then)) {
        view->viewport()->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && then_ && !checking_ && rows_() >= wanted_) {
            checking_ = true;
            // Queued behind the paint: it runs once the repaint manager has
            // flushed what it painted.
            QTimer::singleShot(0, this, [this] {
                const double ms = msSinceLaunch();
                const double cpu = processCPUms();
                const FlushedRows seen = flushedRows(view_);
                checking_ = false;
                // A flush without them all: the next one (asked for), and after
                // 20 such the figure is given with what was seen.
                if ((seen.visible == 0 || seen.painted < seen.visible) && ++misses_ < 20) {
                    view_->viewport()->update();
                    return;
                }
                auto then = std::exchange(then_, nullptr);
                then(ms, cpu, seen);
            });
        }
        return false;
    }

private:
    QAbstractItemView* view_;
    std::function<int()> rows_;
    int wanted_;
    std::function<void(double, double, FlushedRows)> then_;
    bool checking_ = false;
    int misses_ = 0;
};

}  // namespace qmbench
