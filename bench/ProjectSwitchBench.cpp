// Switching projects in the window's detail column, with 200 projects, shown
// offscreen at the window's size: 100 switches one by one (each handled, laid
// out and painted before the next), and 100 switches that a held arrow key
// queues up, five at a time before the window gets to them. The held key's
// switches run twice: as the view takes them (the page of the last one made
// once the events at hand are handled), and each made at once, as the view
// did before it let switches in a row make one page. The peer is the frame:
// each figure is printed as a ratio against 16 ms, in wall time and in the
// processor time of the GUI thread.
//
// A switch is timed as the window takes it: the events it leaves are handled
// until none is left, the layout done and what changed painted and flushed,
// as the window's own repaint turns do. The one-by-one switches run once
// more with the whole view painted again after each (wall_repaint_), as this
// bench measured them before it counted only what the window paints. Before
// a figure is printed the view must show the project switched to last, with
// the tab picked made and shown (a page makes its other tabs when they are
// first shown), and the status bar's address of that project must have been
// painted since the switch.
//
// Target: a switch one by one within a frame (p99_per_frame below 1), and a
// held key's five switches within a frame as well (batch_p99_per_frame below 1).
//
// Run:  cmake --build build --target bench_ProjectSwitchBench && build/bench/bench_ProjectSwitchBench

#include "ViewModels/App/QMAppViewModel.hpp"
#include "Services/Async/QMBackgroundWork.hpp"
#include "Services/Support/QMSettingsSuite.hpp"
#include "Views/ProjectDetail/QMProjectDetailView.hpp"

#include "app/QMAppBenchSupport.hpp"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QTabWidget>
#include <QToolButton>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

constexpr double frameMs = 16.0;
constexpr int switches = 100;
constexpr int heldKeyBatch = 5;

// Counts the paints of every widget, and those of one watched widget.
struct PaintCounter : QObject {
    QObject* watched = nullptr;
    int paints = 0;
    int watchedPaints = 0;
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            if (object == watched) ++watchedPaints;
        }
        return false;
    }
};

struct Window {
    fs::path folder = fs::path(QDir::tempPath().toStdString()) / "qm-project-switch-bench";
    std::unique_ptr<QMAppViewModel> state;
    QMSettingsSuite settings{folder / "settings.json"};
    std::unique_ptr<QMProjectDetailView> view;
    PaintCounter painted;

    Window() {
        fs::remove_all(folder);
        state = std::make_unique<QMAppViewModel>(
            std::make_shared<QMPersistenceService>(folder / "config.json"), std::make_shared<QMSidebarLayoutStore>(folder),
            std::make_shared<QMUpdateCheckStore>(folder / "package-updates.json"),
            std::make_shared<QMPackageSnapshots>(folder / "PackageSnapshots"));
        QMProjectList projects;
        for (int i = 0; i < 200; ++i) {
            QMProject project;
            project.id = QMUUID::random();
            project.name = "project-" + std::to_string(i);
            project.path = folder / project.name;
            fs::create_directories(project.path);
            project.port = 8000 + i;
            if (i % 2 == 0) {
                QMDomain domain;
                domain.id = QMUUID::random();
                domain.hostname = project.name + ".test";
                domain.targetPort = project.port;
                project.domain = domain;
            }
            projects.push_back(project);
        }
        state->setProjects(projects);
        view = std::make_unique<QMProjectDetailView>(projects[0], *state, &settings);
        view->resize(900, 720);
        view->show();
        QApplication::processEvents();
        qApp->installEventFilter(&painted);
    }
};

Window& window() {
    static Window shared;
    return shared;
}

double p99(const std::vector<double>& samples) { return qmbench::percentile(samples, 0.99); }

double threadCPUms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct Samples {
    std::vector<double> wall, cpu;
    double totalWall = 0;
};

// Handles the events at hand until a turn paints nothing more.
void settle(Window& w) {
    QApplication::processEvents();
    for (int turn = 0; turn < 8; ++turn) {
        const int before = w.painted.paints;
        QApplication::processEvents();
        if (w.painted.paints == before) break;
    }
}

// `count` switches to the next projects, handled as the window handles the
// events at hand: laid out, and what changed painted. With `repaintAll`, the
// whole view is painted again after that.
// With `eachMade`, every switch's page is made at once (asking the view for
// its tabs makes the page of the project set).
void switchProjects(Window& w, std::size_t& next, int count, Samples& into, bool eachMade = false,
                    bool repaintAll = false) {
    const auto& projects = w.state->projects();
    const int pagesBefore = w.view->pagesMade();
    w.painted.watched = w.view->findChild<QToolButton*>(QStringLiteral("statusBarOpen"));
    w.painted.watchedPaints = 0;
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = threadCPUms();
    QMUUID last;
    for (int i = 0; i < count; ++i) {
        const auto& project = projects[next++ % projects.size()];
        last = project.id;
        w.view->setProject(project);
        if (eachMade) w.view->tabs();
    }
    settle(w);
    if (repaintAll) w.view->repaint();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
    into.wall.push_back(ms);
    into.cpu.push_back(threadCPUms() - cpu);
    into.totalWall += ms;
    // The work was done: one page a switch, or one for the switches in a row,
    // and it is the last project's (asking for it makes no other page), its
    // tab picked made and shown, and its address painted.
    auto* shown = w.view->tabs()->currentWidget();
    if (w.view->pagesMade() != pagesBefore + (eachMade ? count : 1) || w.view->project().id != last || !shown ||
        !shown->isVisible() || shown != w.view->tab(w.view->selectedTab()) ||
        shown->property("detailTab").toString().isEmpty())
        throw std::runtime_error("the view doesn't show the page of the project switched to");
    const auto address = QString::fromStdString(w.view->project().browserAddress(w.state->testRoutingEnabled()));
    if (!w.painted.watched || w.painted.watchedPaints == 0 ||
        !static_cast<QToolButton*>(w.painted.watched)->text().contains(address))
        throw std::runtime_error("the view didn't paint the address of the project switched to");
}

void report(benchmark::State& state, const Samples& samples, const char* prefix) {
    const std::string p(prefix);
    state.counters[p + "p99_ms"] = p99(samples.wall);
    state.counters[p + "p99_per_frame"] = p99(samples.wall) / frameMs;
    state.counters[p + "p99_cpu_ms"] = p99(samples.cpu);
    state.counters[p + "p99_cpu_per_frame"] = p99(samples.cpu) / frameMs;
    state.counters["total_ms_for_100"] = samples.totalWall;
}

// 100 switches in batches of `batch`, from the project at `first` on.
void runSwitches(benchmark::State& state, std::size_t first, int batch, bool eachMade, bool repaintAll = false) {
    auto& w = window();
    std::size_t next = first;
    for (auto _ : state) {
        Samples samples;
        try {
            for (int i = 0; i < switches / batch; ++i) switchProjects(w, next, batch, samples, eachMade, repaintAll);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        report(state, samples, repaintAll ? "wall_repaint_" : batch == 1 ? "" : "batch_");
    }
}

void BM_SwitchOneByOne(benchmark::State& state) { runSwitches(state, 1, 1, false); }
void BM_SwitchOneByOneWholeViewRepainted(benchmark::State& state) { runSwitches(state, 1, 1, false, true); }
void BM_SwitchWithAHeldKey(benchmark::State& state) { runSwitches(state, 101, heldKeyBatch, false); }
void BM_SwitchWithAHeldKeyEachPageMade(benchmark::State& state) { runSwitches(state, 51, heldKeyBatch, true); }

}  // namespace

BENCHMARK(BM_SwitchOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchOneByOneWholeViewRepainted)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchWithAHeldKey)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchWithAHeldKeyEachPageMade)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // As the application does at start.
    qm::background::settleQtPool();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    window().view.reset();
    window().state.reset();
    fs::remove_all(window().folder);
    return 0;
}
