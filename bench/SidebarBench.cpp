// The sidebar with 1,000 projects in 50 groups of 20, shown offscreen with the
// rows painted: building its model from the layout (a new model, the list
// laid out and painted) and a change of the selection (the state changes, the
// list follows and repaints). The peer is the frame: each figure is the 99th
// percentile of its runs and is printed as a ratio against 16 ms, in wall
// time (which includes waiting for the processor while other programs run)
// and in the processor time of the GUI thread (what the sidebar costs).
//
// Target: both ratios stay below 1 (p99 under one frame).
//
// Run:  cmake --build build --target bench_SidebarBench && build/bench/bench_SidebarBench
// Each line prints p99_ms and p99_per_frame (wall), p99_cpu_ms and
// p99_cpu_per_frame (GUI thread's processor time).

#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Sidebar/QMSidebarModel.hpp"
#include "Views/Sidebar/QMSidebarView.hpp"

#include <QApplication>
#include <QDir>
#include <QTreeView>

#include <benchmark/benchmark.h>

#include "BenchFrameSamples.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

namespace {

namespace fs = std::filesystem;


// Settings kept in memory.
class Settings final : public QMPreferenceStore {
public:
    std::optional<Value> object(const std::string& key) const override {
        auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    void set(const std::optional<Value>& value, const std::string& key) override {
        if (value) values[key] = *value;
        else values.erase(key);
    }
    void registerDefaults(const std::map<std::string, Value>&) override {}
    std::map<std::string, Value> values;
};

struct Sidebar {
    fs::path folder = fs::path(QDir::tempPath().toStdString()) / "qm-sidebar-bench";
    std::unique_ptr<QMAppViewModel> state;
    Settings settings;
    std::unique_ptr<QMSidebarView> view;

    Sidebar() {
        fs::remove_all(folder);
        state = std::make_unique<QMAppViewModel>(
            std::make_shared<QMPersistenceService>(folder / "config.json"), std::make_shared<QMSidebarLayoutStore>(folder),
            std::make_shared<QMUpdateCheckStore>(folder / "package-updates.json"),
            std::make_shared<QMPackageSnapshots>(folder / "PackageSnapshots"));
        QMProjectList projects;
        QMSidebarLayout layout;
        for (int g = 0; g < 50; ++g) {
            QMProjectGroup group;
            group.id = QMUUID::random();
            group.name = "Group " + std::to_string(g);
            group.isExpanded = g % 2 == 0;
            for (int p = 0; p < 20; ++p) {
                QMProject project;
                project.id = QMUUID::random();
                project.name = "project-" + std::to_string(g) + "-" + std::to_string(p);
                project.path = folder / project.name;
                fs::create_directories(project.path);
                project.port = 8000 + g * 20 + p;
                group.projectIDs.push_back(project.id);
                projects.push_back(project);
                if (p == 0) layout.favoriteIDs.push_back(project.id);
            }
            layout.groups.push_back(group);
        }
        state->setProjects(projects);
        state->setSidebarLayout(layout);
        view = std::make_unique<QMSidebarView>(*state, settings);
        view->resize(260, 900);
        view->show();
        QApplication::processEvents();
    }
};

Sidebar& sidebar() {
    static Sidebar shared;
    return shared;
}

using qmbench::Run;
using qmbench::Samples;
using qmbench::report;

void BM_BuildSidebarModel(benchmark::State& state) {
    auto& s = sidebar();
    auto* tree = s.view->tree();
    auto* original = tree->model();
    Samples samples;
    for (auto _ : state) {
        QMSidebarModel* model = nullptr;
        {
            Run run(samples);
            model = new QMSidebarModel(s.state.get());
            tree->setModel(model);
            tree->doItemsLayout();
            tree->viewport()->repaint();
        }
        state.PauseTiming();
        tree->setModel(original);
        delete model;
        state.ResumeTiming();
    }
    report(state, samples);
}

void BM_SidebarSelectionChange(benchmark::State& state) {
    auto& s = sidebar();
    const auto& projects = s.state->projects();
    Samples samples;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& project = projects[(i++ * 37) % projects.size()];
        Run run(samples);
        s.state->setSelectedProjectID(project.id);
        s.view->tree()->viewport()->repaint();
    }
    report(state, samples);
}

}  // namespace

BENCHMARK(BM_BuildSidebarModel)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SidebarSelectionChange)->Iterations(500)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return qmbench::runOffscreen(argc, argv, [] {
        sidebar().view.reset();
        fs::remove_all(sidebar().folder);
    });
}
