// The reading a restore does before its client runs: a PostgreSQL dump
// (statements, a function body, large COPY blocks) followed statement by
// statement, and the copy of a MySQL dump (long extended INSERT lines) with
// its definers rewritten and its statements measured, read from a file line
// by line.
//
// Target: 100 MB/s or more for either engine's dump, with memory that does not
// grow with the dump (only the longest line is held).
//
// Run:  cmake --build build --target bench_RestoreCopyBench && build/bench/bench_RestoreCopyBench
// Each line prints the throughput (bytes_per_second).

#include "Services/Databases/Restore/QMDumpDefiners.hpp"
#include "Services/Databases/Restore/QMDumpLexers.hpp"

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

void BM_ReadPostgresDump(benchmark::State& state) {
    static const std::string text = postgresDump();
    const auto path = writeDump("qm-bench-pg", text);
    for (auto _ : state) {
        QMPostgresDumpReader reader;
        std::size_t starts = 0;
        auto problem = qm::dump::forEachLine(path, [&](std::string_view line) -> std::optional<std::string> {
            starts += reader.atStatementStart() ? 1 : 0;
            reader.feed(line);
            return std::nullopt;
        });
        if (problem) state.SkipWithError(problem->c_str());
        benchmark::DoNotOptimize(starts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    std::filesystem::remove(path);
}

void BM_CopyMySQLDump(benchmark::State& state) {
    static const std::string text = mysqlDump();
    const auto path = writeDump("qm-bench-my", text);
    for (auto _ : state) {
        QMDumpDefiners::Copy copy(path);
        benchmark::DoNotOptimize(copy.longestStatement());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(BM_ReadPostgresDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyMySQLDump)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
