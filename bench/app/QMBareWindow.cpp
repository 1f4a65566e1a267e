// The peer of the application's start in bench/app-window.sh: a bare QMainWindow
// program of its own, linked with Qt Widgets only, built with the same flags as
// the application. It reports on standard output:
//
//   qm-bare-window start [text]  "first-paint-ms N": from QM_BENCH_LAUNCHED_NS (the
//                                launcher's clock, in ns, taken as it executed
//                                this program) to the window's first paint; with
//                                "text" the window shows 50 rows of text in a list
//                                (so it loads a font engine too) and prints, at
//                                the end of the first flush that put the rows on
//                                screen, "rows-flushed-ms N", "rows-flushed-cpu-ms
//                                N" (the process's CPU time by then), "first-paint-rows
//                                N" (the rows its list held) and "rows-on-screen
//                                PAINTED VISIBLE" (the rows visible in the list and
//                                how many of them the flushed image shows with text)
//   qm-bare-window memory        "rss-kb N": resident memory after start-up and 2 s idle

#include "QMFirstPaint.hpp"

#include <QApplication>
#include <QListWidget>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

long residentKB() {
    std::ifstream status("/proc/self/status");
    std::string word;
    long kb = -1;
    while (status >> word)
        if (word == "VmRSS:") status >> kb;
    return kb;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "start" && mode != "memory") {
        std::fprintf(stderr, "usage: qm-bare-window start [text] | memory\n");
        return 2;
    }
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quillmere"));
    window.resize(1100, 720);  // the application's main window at its first start
    QListWidget* list = nullptr;
    if (mode == "start" && argc > 2 && std::string(argv[2]) == "text") {
        // As many rows as the application's sidebar shows in the benchmark.
        list = new QListWidget;
        for (int i = 0; i < 50; ++i) list->addItem(QStringLiteral("p%1").arg(i));
        window.setCentralWidget(list);
    }
    window.show();
    if (list) {
        new qmbench::RowsFlushed(list, [list] { return list->count(); }, 50,
                                 [list](double ms, double cpuMs, qmbench::FlushedRows seen) {
                                     std::printf("first-paint-ms %.1f\nrows-flushed-ms %.1f\nrows-flushed-cpu-ms %.1f\n"
                                                 "first-paint-rows %d\nrows-on-screen %d %d\n",
                                                 ms, ms, cpuMs, list->count(), seen.painted, seen.visible);
                                     QApplication::quit();
                                 });
        return QApplication::exec();
    }
    new qmbench::FirstPaint(&window, [memory = mode == "memory"] {
        if (!memory) {
            std::printf("first-paint-ms %.1f\n", qmbench::msSinceLaunch());
            QApplication::quit();
            return;
        }
        QTimer::singleShot(2000, [] {
            std::printf("rss-kb %ld\n", residentKB());
            QApplication::quit();
        });
    });
    return QApplication::exec();
}
