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
// Run:  cmake --build build --target bench_ServicesPageBench && build/bench/bench_ServicesPageBench
// Each line prints p99_ms and p99_per_frame (wall), p99_cpu_ms and
// p99_cpu_per_frame (GUI thread's processor time).

#include "Services/Async/QMKitThread.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/Services/QMServicesView.hpp"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "BenchFrameSamples.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;

constexpr int recordCount = 1000;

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
    }
    ~Page() {
        view.reset();
        mail.reset();
        kit.stop();
        fs::remove_all(folder);
    }

    // Runs the page's coalesced updates and paints.
    void settle() {
        for (int round = 0; round < 3; ++round) {
            QApplication::processEvents();
            QApplication::sendPostedEvents();
        }
        view->repaint();
    }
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
        Run run(samples);
        p.state->setDatabases(p.records);
        p.settle();
    }
    report(state, samples);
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
BENCHMARK(BM_EveryRecordChanges)->Iterations(20)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return qmbench::runOffscreen(argc, argv, [] { shared().reset(); });
}
