// The measuring program of bench/app-window.sh and bench/mail-preview.sh (not a
// benchmark by itself). It runs the application exactly as the Quillmere
// program does (the same library, the same start-up, the same window), and
// reports figures on standard output (its peer, a bare QMainWindow program, is
// qm-bare-window, an executable of its own):
//
//   qm-app-bench start app [N]       "first-paint-ms N": from QM_BENCH_LAUNCHED_NS
//                                    (the launcher's clock, in ns) to the window's
//                                    first paint; the app with N also waits for
//                                    its sidebar to be painted with N project rows
//                                    and prints "projects-painted-ms N" (and
//                                    "first-paint-projects N", the rows it had at
//                                    its first paint)
//   qm-app-bench memory app          "rss-kb N": resident memory after start-up
//                                    and 2 s idle (the app also prints
//                                    "projects N", the projects it shows)
//   qm-app-bench seed N FOLDER       writes config.json (state folder) with N
//                                    projects in FOLDER/p<i>, and accepts the
//                                    licence, so that every start measured is
//                                    an everyday one
//   qm-app-bench loglines SECONDS    the window, adopting the daemon
//                                    (QM_DAEMON_SOCKET): selects the only project,
//                                    opens its console, starts its server and,
//                                    while its lines pour in, measures the event
//                                    loop's delay and the program's memory; checks
//                                    that the lines arrived and that the console
//                                    shows the newest of them
//   qm-app-bench mail-fixtures DIR   writes the hostile mails (and an ordinary
//                                    one) as DIR/<name>.eml
//   qm-app-bench mail-preview        the window, adopting the daemon: opens the
//                                    mailbox and selects every caught message in
//                                    turn, measuring the event loop's longest
//                                    delay while each is laid out and its images
//                                    come in, and the program's peak memory;
//                                    checks that each preview shows its mail

#include "QMAppBenchSupport.hpp"
#include "QMFirstPaint.hpp"

#include "Core/QMDate.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Sidebar/QMSidebarModel.hpp"
#include "Views/Sidebar/QMSidebarView.hpp"
#include "Views/Window/QMApplicationRun.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qmbench::FirstPaint;
using qmbench::msSinceLaunch;

// The project rows of the window's sidebar.
int projectRows(QMSidebarView* sidebar) {
    int rows = 0;
    for (const auto& item : sidebar->model()->items())
        if (!item.isGroup()) ++rows;
    return rows;
}

// Calls `then` once the sidebar has been painted with at least `rows` project rows.
class ProjectsPainted : public QObject {
public:
    ProjectsPainted(QMSidebarView* sidebar, int rows, std::function<void()> then)
        : sidebar_(sidebar), rows_(rows), then_(std::move(then)) {
        sidebar->tree()->viewport()->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && then_ && projectRows(sidebar_) >= rows_) {
            auto then = std::move(then_);
            then_ = nullptr;
            QTimer::singleShot(0, then);
        }
        return false;
    }

private:
    QMSidebarView* sidebar_;
    int rows_;
    std::function<void()> then_;
};

void afterStart(bool memory, QWidget* window, QMAppViewModel* state, int projects = 0) {
    new FirstPaint(window, [memory, state, window, projects] {
        if (!memory) {
            const double firstPaint = msSinceLaunch();
            std::printf("first-paint-ms %.1f\n", firstPaint);
            auto* sidebar = window->findChild<QMSidebarView*>();
            if (projects <= 0 || !sidebar) {
                QApplication::quit();
                return;
            }
            const int shown = projectRows(sidebar);
            std::printf("first-paint-projects %d\n", shown);
            // The first paint painted the sidebar too: with every row, that
            // paint is the one awaited.
            if (shown >= projects) {
                std::printf("projects-painted-ms %.1f\n", firstPaint);
                QApplication::quit();
                return;
            }
            new ProjectsPainted(sidebar, projects, [] {
                std::printf("projects-painted-ms %.1f\n", msSinceLaunch());
                QApplication::quit();
            });
            return;
        }
        // Idle once start-up (the daemon's projects) is done.
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [poll, state] {
            if (state && !state->isStartupComplete()) return;
            poll->stop();
            QTimer::singleShot(2000, [state] {
                if (state) std::printf("projects %zu\n", state->projects().size());
                std::printf("rss-kb %ld\n", qmbench::residentKB());
                QApplication::quit();
            });
        });
        poll->start(20);
    });
}

int application(int argc, char** argv, bool memory, int projects) {
    // The start of every day, not the first launch's licence page.
    qmbench::skipFirstLaunchSheets();
    QMApplicationRunHooks hooks;
    hooks.windowShown = [memory, projects](QMainWindow* window, QMAppViewModel* state) {
        afterStart(memory, window, state, projects);
    };
    // The bench's own words are not folders to open.
    int programOnly = 1;
    (void)argc;
    return qmRunApplication(programOnly, argv, hooks);
}

int seed(int count, const std::filesystem::path& folder) {
    QMProjectConfiguration configuration;
    for (int i = 0; i < count; ++i) {
        QMProject project;
        project.id = QMUUID::random();
        project.name = std::string("p").append(std::to_string(i));
        project.path = folder / project.name;
        project.port = 20000 + i;
        project.createdAt = qm::date::now();
        std::filesystem::create_directories(project.path);
        std::ofstream(project.path / "Package.swift") << "// swift-tools-version:5.9\n";
        configuration.projects.push_back(project);
    }
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
    qmbench::skipFirstLaunchSheets();
    return 0;
}

}  // namespace

int qmBenchLoglines(char** argv, double seconds);
int qmBenchMailFixtures(const std::filesystem::path& folder);
int qmBenchMailPreview(char** argv, int count);
int qmBenchMailBurst(char** argv, int count, bool shown);

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string kind = argc > 2 ? argv[2] : "";
    if (mode == "start" || mode == "memory") {
        int qtArgc = 1;
        const int projects = argc > 3 ? std::stoi(argv[3]) : 0;
        if (kind == "app") return application(qtArgc, argv, mode == "memory", projects);
    }
    if (mode == "seed" && argc > 3) return seed(std::stoi(argv[2]), argv[3]);
    if (mode == "loglines") return qmBenchLoglines(argv, kind.empty() ? 5.0 : std::stod(kind));
    if (mode == "mail-fixtures" && argc > 2) {
        int qtArgc = 1;
        QGuiApplication app(qtArgc, argv);
        return qmBenchMailFixtures(argv[2]);
    }
    if (mode == "mail-preview" && argc > 2) return qmBenchMailPreview(argv, std::stoi(argv[2]));
    if (mode == "mail-burst" && argc > 3) return qmBenchMailBurst(argv, std::stoi(argv[2]), std::string(argv[3]) == "shown");
    std::fprintf(stderr,
                 "usage: qm-app-bench start|memory app [PROJECTS], seed N FOLDER, loglines SECONDS, mail-fixtures DIR, "
                 "mail-preview COUNT, mail-burst COUNT shown|hidden\n");
    return 2;
}
