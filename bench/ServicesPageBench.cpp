// The Services page with 1,000 databases, shown offscreen with its rows
// laid out and painted: a change of one record (a database started) and a
// change of every record (its engine started or stopped, which changes each
// record of it), from the state's change to the page painted again. The
// peer is the frame: each figure is the 99th percentile of its runs and is
// printed as a ratio against 16 ms, in wall time (which includes waiting for
// the processor while other programs run) and in the processor time of the
// GUI thread (what the page costs).
//
// Target: both ratios stay below 1 for a change of one record (p99 under
// one frame); a change of every record stays within a few frames.
//
// Beside a peer sized like it, a bare QTableView over a QStandardItemModel of
// 1,000 rows of text (name, engine, address, status), in the same process on
// the same cores: the page built and shown until it holds the 1,000 records
// and a row for each record in view, painted, against the table built, filled
// and painted (target: at most 2.0x the table's median); and one record
// changed until the page painted it, against one cell of the table changed
// and painted (target: at most 2.0x). Each is checked: the page holds 1,000
// records, shows their rows in view, and the changed record's row (scrolled
// to) follows it; the table holds 1,000 rows and the changed text. The last
// lines print the medians, their ranges and the ratios, and the page's first
// showing: the view made, shown and painted in one turn, the longest turn (a
// pass of the event loop and a paint) until the rows in view are there, and
// the longest step of a scroll through the whole list a view at a time
// (target: each within a frame, 16 ms).
//
// Run:  cmake --build build --target bench_ServicesPageBench && build/bench/bench_ServicesPageBench
// Each line prints p99_ms and p99_per_frame (wall), p99_cpu_ms and
// p99_cpu_per_frame (GUI thread's processor time).

#include "Services/Async/QMKitThread.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Services/QMDatabaseRowList.hpp"
#include "Views/Services/QMServicesView.hpp"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "BenchFrameSamples.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int recordCount = 1000;

// Runs coalesced updates and paints.
void settle(QWidget* view) {
    for (int round = 0; round < 3; ++round) {
        QApplication::processEvents();
        QApplication::sendPostedEvents();
    }
    view->repaint();
}

// The wall times of the page's and its peer's runs by name, for the ratios
// printed at the end, and whether every run did its work.
std::map<std::string, std::vector<double>> walls;
std::vector<std::string> faults;

// Rows on screen, each showing a record of the list.
qsizetype rowsShown(const QMServicesView* view) {
    qsizetype shown = 0;
    for (const auto* row : view->databaseList()->findChildren<QMDatabaseRow*>(QString(), Qt::FindDirectChildrenOnly))
        if (row->isVisible() && !row->objectName().isEmpty() &&
            row->objectName() == QStringLiteral("databaseRow_") + QString::fromStdString(row->database().id.uuidString()))
            ++shown;
    return shown;
}

// The page holds every record and has made the row of each record in view.
bool pageShown(const QMServicesView* view) {
    return view->databaseList()->recordCount() == static_cast<std::size_t>(recordCount) &&
           view->databaseRowsToMake() == 0 && rowsShown(view) > 0;
}

struct Page {
    fs::path folder = fs::path(QDir::tempPath().toStdString()) / "qm-services-page-bench";
    QMKitThread kit;
    std::unique_ptr<QMAppViewModel> state;
    QMServiceViewModel engines;
    QMDatabaseViewModel databases;
    std::unique_ptr<QMMailViewModel> mail;
    std::unique_ptr<QMServicesView> view;
    std::vector<QMDatabase> records;

    Page() {
        fs::remove_all(folder);
        fs::create_directories(folder);
        state = std::make_unique<QMAppViewModel>(
            std::make_shared<QMPersistenceService>(folder / "config.json"), std::make_shared<QMSidebarLayoutStore>(folder),
            std::make_shared<QMUpdateCheckStore>(folder / "package-updates.json"),
            std::make_shared<QMPackageSnapshots>(folder / "PackageSnapshots"));
        mail = std::make_unique<QMMailViewModel>(QMMailStore(folder / "mail"), kit.executor());
        const QMDatabaseType types[] = {QMDatabaseType::postgresql, QMDatabaseType::mysql, QMDatabaseType::redis,
                                        QMDatabaseType::sqlite};
        for (int i = 0; i < recordCount; ++i) {
            QMDatabase record;
            record.id = QMUUID::random();
            record.name = "database-" + std::to_string(i);
            record.type = types[i % 4];
            record.host = "127.0.0.1";
            record.port = 5432;
            record.databaseName = record.name;
            record.status = QMDatabaseStatus::stopped;
            records.push_back(record);
        }
        state->setDatabases(records);
        view = std::make_unique<QMServicesView>(*state, engines, databases, *mail);
        view->resize(760, 900);
        view->show();
        settle();
        // Rows are made a few a turn: every record has its row before the
        // changes are measured.
        while (view->databaseRowsToMake() > 0) settle();
        settle();
    }
    ~Page() {
        view.reset();
        mail.reset();
        kit.stop();
        fs::remove_all(folder);
    }

    void settle() { ::settle(view.get()); }
};

// Made at its first use, gone before the application object.
std::unique_ptr<Page>& shared() {
    static std::unique_ptr<Page> made;
    return made;
}

Page& page() {
    if (!shared()) shared() = std::make_unique<Page>();
    return *shared();
}

using qmbench::Run;
using qmbench::Samples;
using qmbench::report;

void BM_OneRecordChanges(benchmark::State& state) {
    auto& p = page();
    Samples samples;
    std::size_t i = 0;
    for (auto _ : state) {
        auto& record = p.records[(i++ * 37) % p.records.size()];
        record.status = record.status == QMDatabaseStatus::running ? QMDatabaseStatus::stopped : QMDatabaseStatus::running;
        {
            Run run(samples);
            p.state->setDatabases(p.records);
            p.settle();
        }
        state.PauseTiming();
        // The changed record's row, brought into view, follows it.
        const auto* row = p.view->databaseList()->showRecord(record.id.uuidString());
        if (!row || row->database().status != record.status)
            faults.push_back("a changed record's row did not follow it");
        p.settle();
        state.ResumeTiming();
    }
    report(state, samples);
    walls["page one record"] = samples.wall;
}

// The page made, shown and painted with a row for each record.
void BM_PageBuiltAndShown(benchmark::State& state) {
    auto& p = page();
    Samples samples;
    for (auto _ : state) {
        std::unique_ptr<QMServicesView> view;
        using Clock = std::chrono::steady_clock;
        const auto since = [](Clock::time_point start) {
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        };
        {
            Run run(samples);
            const auto start = Clock::now();
            view = std::make_unique<QMServicesView>(*p.state, p.engines, p.databases, *p.mail);
            view->resize(760, 900);
            view->show();
            QApplication::processEvents();
            view->repaint();
            walls["page first turn"].push_back(since(start));
            double longest = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (!pageShown(view.get()) && Clock::now() < deadline) {
                const auto turn = Clock::now();
                QApplication::processEvents();
                view->repaint();
                longest = std::max(longest, since(turn));
            }
            settle(view.get());
            walls["page longest turn"].push_back(longest);
        }
        state.PauseTiming();
        if (!pageShown(view.get())) faults.push_back("the page did not show the rows of the records in view");
        // Scrolled through from top to bottom a view's height at a time: the
        // longest step, from the scroll to the rows in view painted.
        auto* bar = view->findChild<QScrollArea*>(QStringLiteral("servicesForm"))->verticalScrollBar();
        double longestStep = 0;
        std::size_t seen = 0;
        for (int value = 0; value <= bar->maximum(); value += bar->pageStep()) {
            const auto step = Clock::now();
            bar->setValue(value);
            QApplication::processEvents();
            view->repaint();
            longestStep = std::max(longestStep, since(step));
            while (view->databaseRowsToMake() > 0) QApplication::processEvents();
            seen = std::max<std::size_t>(seen, static_cast<std::size_t>(rowsShown(view.get())));
        }
        walls["page longest scroll step"].push_back(longestStep);
        if (seen == 0) faults.push_back("scrolling through the page showed no rows");
        view.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
    report(state, samples);
    walls["page shown"] = samples.wall;
}

// The peer: a bare table of as many rows of text.
QList<QStandardItem*> bareRow(int i, const QString& status) {
    return {new QStandardItem(QStringLiteral("database-%1").arg(i)), new QStandardItem(QStringLiteral("PostgreSQL")),
            new QStandardItem(QStringLiteral("127.0.0.1:5432")), new QStandardItem(status)};
}

struct BareTable {
    QStandardItemModel model;
    QTableView view;
    BareTable() {
        for (int i = 0; i < recordCount; ++i) model.appendRow(bareRow(i, QStringLiteral("Stopped")));
        view.setModel(&model);
        view.resize(760, 900);
        view.show();
        settle(&view);
    }
};

void BM_BareTableBuiltAndShown(benchmark::State& state) {
    Samples samples;
    for (auto _ : state) {
        std::unique_ptr<BareTable> table;
        {
            Run run(samples);
            table = std::make_unique<BareTable>();
        }
        state.PauseTiming();
        if (table->model.rowCount() != recordCount || table->view.rowAt(0) != 0)
            faults.push_back("the bare table did not show its rows");
        table.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
    report(state, samples);
    walls["bare shown"] = samples.wall;
}

void BM_BareTableOneRowChanges(benchmark::State& state) {
    BareTable table;
    Samples samples;
    int i = 0;
    for (auto _ : state) {
        auto* cell = table.model.item((i++ * 37) % recordCount, 3);
        const QString status = cell->text() == QStringLiteral("Running") ? QStringLiteral("Stopped") : QStringLiteral("Running");
        {
            Run run(samples);
            cell->setText(status);
            settle(&table.view);
        }
        if (cell->text() != status) faults.push_back("the bare table's cell did not change");
    }
    report(state, samples);
    walls["bare one record"] = samples.wall;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The page's figures against its peer's, with the targets.
void printRatios() {
    const auto line = [](const char* what, const std::string& ours, const std::string& peer, double target) {
        const auto& o = walls[ours];
        const auto& b = walls[peer];
        if (o.empty() || b.empty()) return;
        const double ratio = median(o) / median(b);
        std::printf("%s: page %.2f ms (%.2f-%.2f) | bare QTableView of %d rows %.2f ms (%.2f-%.2f) | ratio %.2f "
                    "(target <= %.1f): %s\n",
                    what, median(o), *std::min_element(o.begin(), o.end()), *std::max_element(o.begin(), o.end()),
                    recordCount, median(b), *std::min_element(b.begin(), b.end()),
                    *std::max_element(b.begin(), b.end()), ratio, target,
                    !faults.empty() ? "NOT met: the work was not done" : ratio <= target ? "met" : "NOT met");
    };
    std::printf("services page, %d databases, beside a bare QTableView in the same process (medians, ranges)\n",
                recordCount);
    line("built and shown", "page shown", "bare shown", 2.0);
    line("one record changed, painted", "page one record", "bare one record", 2.0);
    for (const auto& [what, name] : {std::pair{"first showing, one turn", "page first turn"},
                                     std::pair{"longest turn while the rows fill in", "page longest turn"},
                                     std::pair{"longest scroll step through the list", "page longest scroll step"}}) {
        const auto& v = walls[name];
        if (v.empty()) continue;
        std::printf("%s: page %.2f ms (%.2f-%.2f) (target <= 16 ms): %s\n", what, median(v),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                    median(v) <= 16 ? "met" : "NOT met");
    }
    for (const auto& fault : faults) std::printf("  %s\n", fault.c_str());
}

void BM_EveryRecordChanges(benchmark::State& state) {
    auto& p = page();
    Samples samples;
    bool running = false;
    for (auto _ : state) {
        running = !running;
        for (auto& record : p.records)
            record.status = running ? QMDatabaseStatus::running : QMDatabaseStatus::stopped;
        Run run(samples);
        p.state->setDatabases(p.records);
        p.settle();
    }
    report(state, samples);
}

}  // namespace

BENCHMARK(BM_OneRecordChanges)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTableOneRowChanges)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EveryRecordChanges)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageBuiltAndShown)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTableBuiltAndShown)->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return qmbench::runOffscreen(argc, argv, [] {
        printRatios();
        shared().reset();
    });
}
