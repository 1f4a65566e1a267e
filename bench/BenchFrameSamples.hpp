#pragma once

// The figures the benchmarks of the application's views report against a
// frame: wall and GUI-thread processor time of each run, and their 99th
// percentiles as milliseconds and as a ratio against 16 ms.

#include <benchmark/benchmark.h>

#include <QApplication>

#include <algorithm>
#include <functional>
#include <chrono>
#include <ctime>
#include <vector>

namespace qmbench {

constexpr double frameMs = 16.0;

inline double p99(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(samples.size() * 0.99))];
}

// Wall and processor time of one run, in milliseconds.
struct Samples {
    std::vector<double> wall, cpu;
};

inline double threadCPUms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Measures its own lifetime into the samples.
class Run {
public:
    explicit Run(Samples& into) : into_(into) {}
    ~Run() {
        into_.wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count());
        into_.cpu.push_back(threadCPUms() - cpu_);
    }

private:
    Samples& into_;
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    double cpu_ = threadCPUms();
};

inline void report(benchmark::State& state, const Samples& samples) {
    state.counters["p99_ms"] = p99(samples.wall);
    state.counters["p99_per_frame"] = p99(samples.wall) / frameMs;
    state.counters["p99_cpu_ms"] = p99(samples.cpu);
    state.counters["p99_cpu_per_frame"] = p99(samples.cpu) / frameMs;
}

// Runs the benchmarks in an application shown offscreen (unless a platform
// is set), then `cleanUp` while the application still exists.
inline int runOffscreen(int argc, char** argv, const std::function<void()>& cleanUp) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    cleanUp();
    return 0;
}

}  // namespace qmbench
