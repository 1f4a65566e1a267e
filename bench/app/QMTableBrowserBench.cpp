// The measuring program of bench/table-browser.sh (not a benchmark by itself).
// A SQLite table of 10,000 rows (cells with tabs, line breaks, NULL and
// quotes) is loaded into a grid and scrolled from top to bottom, one page
// every 16 ms, while a 5 ms timer on the GUI thread records how late it
// fires. Two kinds, run side by side by the script:
//
//   qm-table-browser-bench browser FILE   the table browser: the statement
//                                         "SELECT * FROM users" run from its
//                                         statement bar (client, parsing and
//                                         model on the real path)
//   qm-table-browser-bench bare FILE      the peer: a bare QTableView over a
//                                         QStandardItemModel filled with the
//                                         same rows, read the same way
//
// Each prints "rows N", "load-ms X" and "p99-ms Y" (the 99th percentile of
// the timer's lateness while loading and scrolling).

#include "QMAppBenchSupport.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "Services/Databases/Tools/QMDatabaseQuery.hpp"
#include "ViewModels/Databases/QMDatabaseBrowserModel.hpp"
#include "Views/Databases/QMDatabaseBrowserSheet.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QProcess>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class Store final : public QMPreferenceStore {
public:
    std::optional<Value> object(const std::string&) const override { return std::nullopt; }
    void set(const std::optional<Value>&, const std::string&) override {}
    void registerDefaults(const std::map<std::string, Value>&) override {}
};

double percentile99(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * 0.99))];
}

// Lateness of a 5 ms timer while `busy` answers true.
struct LoopProbe {
    QElapsedTimer clock;
    qint64 last = 0;
    std::vector<double> delays;
    QTimer timer;
    LoopProbe() {
        clock.start();
        last = clock.nsecsElapsed();
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            delays.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - 5.0));
            last = now;
        });
        timer.start(5);
    }
};

// Scrolls the view's rows from top to bottom, one page per 16 ms.
void scrollThrough(QTableView& view) {
    qmbench::scrollThrough(view.verticalScrollBar(), [&view] { view.viewport()->repaint(); });
}

int browser(const std::string& file) {
    Store store;
    QMDatabase database(QMUUID::random(), "bench", QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::running, "",
                        std::nullopt, std::nullopt, file);
    QMDatabaseBrowserSheet sheet(database, std::nullopt, nullptr, nullptr, store);
    sheet.show();
    auto& model = *sheet.model();
    model.open();
    while (model.isLoading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    LoopProbe probe;
    QElapsedTimer load;
    load.start();
    model.setStatement("SELECT * FROM users");
    model.run();
    QCoreApplication::processEvents();
    while (model.isRunningStatement()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const auto loadMs = load.elapsed();
    auto* grid = sheet.findChild<QTableView*>(QStringLiteral("grid"));
    scrollThrough(*grid);
    std::printf("rows %zu\nload-ms %lld\np99-ms %.2f\n", model.result().rows.size(), static_cast<long long>(loadMs),
                percentile99(probe.delays));
    return model.result().rows.size() == 10000 ? 0 : 1;
}

int bare(const std::string& file) {
    QTableView view;
    view.resize(640, 420);
    view.horizontalHeader()->setDefaultSectionSize(180);
    view.show();
    LoopProbe probe;
    QElapsedTimer load;
    load.start();
    // The same client and the same form, read and parsed the same way, but
    // waited for on the GUI thread's event loop.
    QProcess client;
    client.start(QStringLiteral("/usr/bin/sqlite3"),
                 {QString::fromStdString(file), QStringLiteral("-csv"), QStringLiteral("-header"),
                  QStringLiteral("SELECT * FROM users")});
    while (client.state() != QProcess::NotRunning) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const auto table = QMDatabaseQuery::parseCSV(client.readAllStandardOutput().toStdString(), true);
    QStandardItemModel items(static_cast<int>(table.rows.size()), static_cast<int>(table.columns.size()));
    for (std::size_t r = 0; r < table.rows.size(); ++r)
        for (std::size_t c = 0; c < table.columns.size(); ++c)
            items.setItem(static_cast<int>(r), static_cast<int>(c),
                          new QStandardItem(QString::fromStdString(table.rows[r][c].value_or("NULL"))));
    view.setModel(&items);
    const auto loadMs = load.elapsed();
    scrollThrough(view);
    std::printf("rows %zu\nload-ms %lld\np99-ms %.2f\n", table.rows.size(), static_cast<long long>(loadMs),
                percentile99(probe.delays));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const std::string kind = argc > 1 ? argv[1] : "";
    const std::string file = argc > 2 ? argv[2] : "";
    if (kind == "browser") return browser(file);
    if (kind == "bare") return bare(file);
    std::fprintf(stderr, "usage: qm-table-browser-bench browser|bare FILE\n");
    return 2;
}
