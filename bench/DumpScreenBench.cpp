// Screening an archive's database dumps before they are restored: a
// PostgreSQL dump (statements, a function body, large COPY blocks) and a
// MySQL dump (long extended INSERT lines), read from a file line by line.
//
// Target: 100 MB/s or more for either engine's dump, with memory that does not
// grow with the dump (only the longest line is held).
//
// Run:  cmake --build build --target bench_DumpScreenBench && build/bench/bench_DumpScreenBench
// Each line prints the throughput (bytes_per_second).

#include "Services/Migration/QMDumpScreen.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path writeDump(const std::string& name, const std::string& text) {
    auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".sql");
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string postgresDump() {
    std::string text = "--\n-- PostgreSQL database dump\n--\n\n\\restrict abc\n\nSET standard_conforming_strings = on;\n"
                       "CREATE FUNCTION public.f() RETURNS trigger LANGUAGE plpgsql AS $_$\nBEGIN\n  RETURN NEW;\nEND;\n$_$;\n";
    for (int table = 0; table < 20; ++table) {
        text += "CREATE TABLE public.t" + std::to_string(table) + " (id integer, name text, note text DEFAULT 'it''s');\n";
        text += "COPY public.t" + std::to_string(table) + " (id, name, note) FROM stdin;\n";
        for (int row = 0; row < 20000; ++row)
            text += std::to_string(row) + "\tname " + std::to_string(row) + "\tsome longer note text for the row\n";
        text += "\\.\n\n";
    }
    return text + "\\unrestrict abc\n";
}

std::string mysqlDump() {
    std::string text = "/*!40101 SET NAMES utf8mb4 */;\n";
    for (int table = 0; table < 20; ++table) {
        text += "CREATE TABLE `t" + std::to_string(table) + "` (`id` int, `name` text);\n";
        for (int line = 0; line < 40; ++line) {
            text += "INSERT INTO `t" + std::to_string(table) + "` VALUES ";
            for (int row = 0; row < 1000; ++row)
                text += std::string(row ? "," : "") + "(" + std::to_string(row) + ",'name \\' " + std::to_string(row) + "')";
            text += ";\n";
        }
    }
    return text;
}

void screen(benchmark::State& state, const std::string& text, QMDatabaseType type) {
    const auto path = writeDump(type == QMDatabaseType::postgresql ? "qm-bench-pg" : "qm-bench-my", text);
    for (auto _ : state) {
        auto problem = QMDumpScreen::problemSynchronously(path, type);
        if (problem) state.SkipWithError(problem->c_str());
        benchmark::DoNotOptimize(problem);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    std::filesystem::remove(path);
}

void BM_ScreenPostgresDump(benchmark::State& state) {
    static const std::string text = postgresDump();
    screen(state, text, QMDatabaseType::postgresql);
}
void BM_ScreenMySQLDump(benchmark::State& state) {
    static const std::string text = mysqlDump();
    screen(state, text, QMDatabaseType::mysql);
}

}  // namespace

BENCHMARK(BM_ScreenPostgresDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenMySQLDump)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
