// The measuring program of bench/app-window.sh (not a benchmark by itself).
// It runs the application exactly as the Quillmere program does (the same
// library, the same start-up), or a bare QMainWindow program built with the
// same flags, and reports one figure on standard output:
//
//   qm-app-bench start bare|app      "first-paint-ms N": from QM_BENCH_LAUNCHED_NS
//                                    (the launcher's clock, in ns) to the window's
//                                    first paint
//   qm-app-bench memory bare|app     "rss-kb N": resident memory after start-up
//                                    and 2 s idle
//   qm-app-bench seed N FOLDER       writes config.json (state folder) with N
//                                    projects in FOLDER/p<i>
//   qm-app-bench loglines SECONDS    adopts the daemon (QM_DAEMON_SOCKET), starts
//                                    the only project and, while its lines pour
//                                    in, measures the GUI event loop's delay:
//                                    "lines N" "p99-ms X" "idle-p99-ms Y"

#include "Core/QMDate.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "ViewModels/QMAppViewModel.hpp"
#include "Views/Window/QMApplicationRun.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

double msSinceLaunch() {
    const char* launched = std::getenv("QM_BENCH_LAUNCHED_NS");
    if (!launched) return -1;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return static_cast<double>(now - std::stoll(launched)) / 1e6;
}

long residentKB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Calls `then` on the first paint of `window`.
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

void afterStart(bool memory, QWidget* window, QMAppViewModel* state) {
    new FirstPaint(window, [memory, state] {
        if (!memory) {
            std::printf("first-paint-ms %.1f\n", msSinceLaunch());
            QApplication::quit();
            return;
        }
        // Idle once start-up (the daemon's projects) is done.
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [poll, state] {
            if (state && !state->isStartupComplete()) return;
            poll->stop();
            QTimer::singleShot(2000, [] {
                std::printf("rss-kb %ld\n", residentKB());
                QApplication::quit();
            });
        });
        poll->start(20);
    });
}

int bare(int argc, char** argv, bool memory) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quillmere"));
    window.resize(1000, 800);  // the application's main window size
    window.show();
    afterStart(memory, &window, nullptr);
    return QApplication::exec();
}

int application(int argc, char** argv, bool memory) {
    QMApplicationRunHooks hooks;
    hooks.windowShown = [memory](QMainWindow* window, QMAppViewModel* state) { afterStart(memory, window, state); };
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
        project.name = "p" + std::to_string(i);
        project.path = folder / project.name;
        project.port = 20000 + i;
        project.createdAt = qm::date::now();
        std::filesystem::create_directories(project.path);
        std::ofstream(project.path / "Package.swift") << "// swift-tools-version:5.9\n";
        configuration.projects.push_back(project);
    }
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
    return 0;
}

double percentile99(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * 0.99))];
}

// The delays of a 5 ms timer on the GUI thread for `seconds`.
std::vector<double> loopDelays(double seconds) {
    std::vector<double> delays;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        delays.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - 5.0));
        last = now;
    });
    timer.start(5);
    while (clock.elapsed() < seconds * 1000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return delays;
}

int loglines(int argc, char** argv, double seconds) {
    QApplication app(argc, argv);
    QMKitThread kit;
    auto state = std::make_unique<QMAppViewModel>(
        std::make_shared<QMPersistenceService>(QMPersistenceService::defaultConfigURL()),
        std::make_shared<QMSidebarLayoutStore>(),
        std::make_shared<QMUpdateCheckStore>(QMUpdateCheckStore::defaultURL()),
        std::make_shared<QMPackageSnapshots>(QMPackageSnapshots::defaultDirectory()));
    std::shared_ptr<QMAppBackend> backend;
    bool connected = false;
    auto connect = [](QMAppViewModel* state, qm::Executor kit, std::shared_ptr<QMAppBackend>* out,
                      bool* done) -> qm::async<void> {
        auto client = co_await QMDaemonClientBackend::connect(std::getenv("QM_DAEMON_SOCKET"), kit);
        *out = client;
        co_await state->connectToDaemon(client);
        *done = true;
    };
    auto task = QMTask::spawn(connect(state.get(), kit.executor(), &backend, &connected));
    while (!connected) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (state->projects().empty()) {
        std::fprintf(stderr, "no project\n");
        return 1;
    }
    const auto idle = percentile99(loopDelays(1.0));
    auto project = state->projects()[0];
    auto* server = state->serverViewModel(project);
    std::size_t lines = 0;
    QObject::connect(server, &QMServerViewModel::consoleLineAppended, [&] { ++lines; });
    state->perform(QMAppViewModel::ServerBatchAction::start, {project});
    while (server->status() != QMServerStatus::running) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    lines = 0;
    const auto busy = percentile99(loopDelays(seconds));
    std::printf("lines %zu\nlines-per-second %.0f\np99-ms %.2f\nidle-p99-ms %.2f\n", lines, lines / seconds, busy, idle);
    state->perform(QMAppViewModel::ServerBatchAction::stop, {project});
    while (server->status() != QMServerStatus::stopped) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    state->disconnectFromDaemon();
    kit.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string kind = argc > 2 ? argv[2] : "";
    if (mode == "start" || mode == "memory") {
        int qtArgc = 1;
        return kind == "bare" ? bare(qtArgc, argv, mode == "memory") : application(qtArgc, argv, mode == "memory");
    }
    if (mode == "seed" && argc > 3) return seed(std::stoi(argv[2]), argv[3]);
    if (mode == "loglines") {
        int qtArgc = 1;
        return loglines(qtArgc, argv, kind.empty() ? 5.0 : std::stod(kind));
    }
    std::fprintf(stderr, "usage: qm-app-bench start|memory bare|app, seed N FOLDER, loglines SECONDS\n");
    return 2;
}
