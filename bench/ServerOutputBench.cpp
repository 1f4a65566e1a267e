// Reading a project server's console: cutting pipe blocks into lines and
// testing every line for build progress and readiness, as the daemon does
// for each server.
//
// Target: typical console output (build lines, then request log lines) goes
// through splitting, build-signal and readiness tests at 50 MB/s or more;
// output without any line feed is cut into bounded lines at 200 MB/s or more
// (linear in its size, never quadratic).
//
// Run:  cmake --build build --target bench_ServerOutputBench && build/bench/bench_ServerOutputBench
// Each line prints the throughput (bytes_per_second).

#include "Services/Projects/Servers/QMBuildOutput.hpp"
#include "Core/Text/QMLineSplitter.hpp"
#include "Services/Projects/Servers/QMServerReadiness.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string consoleText() {
    std::string text;
    for (int i = 1; i <= 400; ++i)
        text += "[" + std::to_string(i) + "/400] Compiling App File" + std::to_string(i) + ".swift\n";
    text += "Build complete! (42.10s)\n[ NOTICE ] Server started on http://0.0.0.0:8080\n";
    for (int i = 0; i < 4000; ++i)
        text += "[ INFO ] GET /api/items/" + std::to_string(i) + " [request-id: 6F3B2C1A-0000-4000-8000-00000000]\n";
    return text;
}

void feed(benchmark::State& state, const std::string& text, bool classify) {
    constexpr std::size_t block = 4096;
    for (auto _ : state) {
        QMLineSplitter splitter;
        std::size_t signals = 0;
        for (std::size_t at = 0; at < text.size(); at += block) {
            for (const auto& line : splitter.lines(std::string_view(text).substr(at, block))) {
                if (!classify) continue;
                if (QMBuildOutput::signal(line)) ++signals;
                if (QMServerReadiness::indicatesServerReady(line)) ++signals;
            }
        }
        benchmark::DoNotOptimize(signals);
        benchmark::DoNotOptimize(splitter.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ConsoleLines(benchmark::State& state) {
    static const std::string text = consoleText();
    feed(state, text, true);
}
BENCHMARK(BM_ConsoleLines);

void BM_OutputWithoutLineFeeds(benchmark::State& state) {
    static const std::string text(16 * 1024 * 1024, 'x');
    feed(state, text, false);
}
BENCHMARK(BM_OutputWithoutLineFeeds);

}  // namespace

BENCHMARK_MAIN();
