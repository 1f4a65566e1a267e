// Console ingestion of one project's server model: every line is shown, read
// for build progress and readiness, parsed as a request line, and merged with
// the reverse proxy's entries for the same requests.
//
// Target: 10,000 console lines per second into one server model cost at most
// 10% of one core. Printed as `core_share_percent` (the share of one core that
// 10,000 lines a second take, from the measured cost per line), beside the
// cost of the bare peer: the same lines appended to a bounded list and handed
// out as text, without any reading.
//
// Run:  make bench, or build/bench/bench_QMServerConsoleBench after make build.

#include "ViewModels/Servers/QMServerViewModel.hpp"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr double linesPerSecond = 10000;

// A run's console: the build, the readiness line, then request lines and other
// log lines, as a busy server writes them.
std::vector<std::string> consoleLines() {
    std::vector<std::string> lines{"Building for debugging..."};
    for (int i = 1; i <= 200; ++i) {
        std::string line = "[";
        line += std::to_string(i);
        line += "/200] Compiling App File";
        line += std::to_string(i);
        line += ".swift";
        lines.push_back(std::move(line));
    }
    lines.push_back("Build of product 'App' complete! (42.10s)");
    lines.push_back("[ NOTICE ] Server started on http://127.0.0.1:8080");
    for (int i = 0; i < 9600; ++i) {
        if (i % 4 == 3)
            lines.push_back("[ DEBUG ] cache miss for key items." + std::to_string(i));
        else
            lines.push_back("[ INFO ] GET /api/items/" + std::to_string(i % 300) +
                            " [request-id: 6F3B2C1A-0000-4000-8000-00000000]");
    }
    return lines;
}

using Clock = std::chrono::steady_clock;

// `spent`: the measured time over all iterations.
void report(benchmark::State& state, std::size_t lines, Clock::duration spent) {
    const double count = static_cast<double>(state.iterations()) * static_cast<double>(lines);
    state.SetItemsProcessed(static_cast<std::int64_t>(count));
    // Seconds per line times 10,000 lines a second, as a percentage of one core.
    const double perLine = std::chrono::duration<double>(spent).count() / count;
    state.counters["core_share_percent"] = perLine * linesPerSecond * 100.0;
}

void BM_ServerModelIngestion(benchmark::State& state) {
    static const auto lines = consoleLines();
    const QMUUID project = QMUUID::random();
    Clock::duration spent{};
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<QMServerViewModel>(project, 8080);
        QMServer building;
        building.id = project;
        building.port = 8080;
        building.status = QMServerStatus::building;
        model->setServer(building);
        state.ResumeTiming();
        const auto began = Clock::now();
        std::size_t n = 0;
        for (const auto& line : lines) {
            model->appendConsole(line);
            // Every third request also comes from the proxy.
            if (++n % 3 == 0 && line.rfind("[ INFO ] GET ", 0) == 0) {
                QMLogEntry entry;
                entry.projectID = project;
                entry.path = line.substr(12, line.find(' ', 12) - 12);
                entry.timestamp = qm::date::now();
                entry.statusCode = 200;
                entry.source = QMLogSource::proxy;
                model->recordProxyEntry(std::move(entry));
            }
        }
        benchmark::DoNotOptimize(model->requestLog().size());
        spent += Clock::now() - began;
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    report(state, lines.size(), spent);
}
BENCHMARK(BM_ServerModelIngestion)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the lines kept in a bounded list and converted for display only.
void BM_BareConsoleList(benchmark::State& state) {
    static const auto lines = consoleLines();
    Clock::duration spent{};
    for (auto _ : state) {
        const auto began = Clock::now();
        std::deque<std::string> console;
        std::size_t chars = 0;
        for (const auto& line : lines) {
            console.push_back(line);
            if (console.size() > QMServerViewModel::maxConsoleLines) console.pop_front();
            chars += static_cast<std::size_t>(QString::fromStdString(console.back()).size());
        }
        benchmark::DoNotOptimize(chars);
        spent += Clock::now() - began;
    }
    report(state, lines.size(), spent);
}
BENCHMARK(BM_BareConsoleList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
