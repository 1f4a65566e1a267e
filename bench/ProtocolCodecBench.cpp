// Encoding and decoding of daemon messages in the socket's JSON form.
//
// Target: a `mail` reply of nearly 4 MiB (the largest frame a `listMail` answer
// can fill) encodes, frame included, in at most 8 ms and decodes in at most 8 ms,
// with the wire rules unchanged; a `status` reply of 500 projects is reported
// alongside. The peer, run side by side, is the JSON library (nlohmann) alone:
// encoding builds its value and dumps it with its serialiser, decoding parses
// with its parser and reads the records from that value (the way decoding went
// before).
// Encoding writes the text straight from the records into the frame (a first
// pass adds up its length, so the frame is allocated once; strings are copied
// sixteen bytes at a time between the bytes that need escapes). Decoding parses
// with simdjson and reads the records straight from its document through the
// same coders; only text it refuses, or a value that fails, goes the old way.
//
// Run:  cmake --build build --target bench_ProtocolCodecBench && build/bench/bench_ProtocolCodecBench
// The Google Benchmark lines print the time per message (ms) and the body size;
// the summary after them prints, per case, ours, the peer's, the ratio
// (peer / ours) and the target: the thread's CPU time per call, best of several
// alternating runs (other work on a busy machine stretches the wall clock).

#include "Protocol/QMDaemonFraming.hpp"
#include "Protocol/QMDaemonResponse.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

QMDate someDate() { return *qm::date::parseISO8601("2025-01-01T00:00:00Z"); }

QMMailMessage message(int n) {
    QMMailMessage m;
    m.id = QMUUID::random();
    m.receivedAt = someDate();
    m.envelopeFrom = "app@shop.test";
    m.from = "Shop <app@shop.test>";
    m.to = {"customer" + std::to_string(n) + "@example.com"};
    m.subject = "Your order #" + std::to_string(n) + " has shipped";
    std::string text;
    while (text.size() < 4000)
        text += "Thank you for your order. Track it at https://shop.test/orders/" + std::to_string(n) + "\n";
    std::string html = "<html><body>";
    while (html.size() < 6000)
        html += "<p>Thank you for your order. <a href=\"https://shop.test/orders/" + std::to_string(n) +
                "\">Track it</a> &mdash; \u00e9t\u00e9</p>\n";
    html += "</body></html>";
    m.textBody = text;
    m.htmlBody = html;
    m.headers = {{"From", m.from}, {"To", m.to[0]}, {"Subject", m.subject}, {"Content-Type", "multipart/alternative"}};
    m.raw = "From: " + m.from + "\r\nTo: " + m.to[0] + "\r\nSubject: " + m.subject + "\r\n\r\n" + text + html;
    m.sizeBytes = static_cast<std::int64_t>(m.raw.size());
    return m;
}

// As many messages as fit in one frame.
QMDaemonResponse largestMailReply() {
    std::vector<QMMailMessage> messages;
    std::size_t size = 0;
    for (int n = 0;; ++n) {
        auto m = message(n);
        auto one = qm::json::toSocketText(m).size() + 1;
        if (size + one + 200 > qm::frame::maxFrameBytes) break;
        size += one;
        messages.push_back(std::move(m));
    }
    return QMDaemonResponse{QMUUID::random(), QMDaemonResult::mail(std::move(messages))};
}

QMDaemonResponse statusReply(int projects) {
    QMFullStatus status;
    for (int n = 0; n < projects; ++n) {
        QMProject p;
        p.id = QMUUID::random();
        p.name = "Project " + std::to_string(n);
        p.path = "/home/me/Projects/Project " + std::to_string(n) + "/";
        p.port = 8080 + n;
        p.createdAt = someDate();
        p.lastOpenedAt = someDate();
        p.domain = QMDomain{QMUUID::random(), "project" + std::to_string(n) + ".test", p.port, true};
        for (int v = 0; v < 8; ++v) {
            QMEnvironmentVariable var;
            var.id = QMUUID::random();
            var.key = "KEY_" + std::to_string(v);
            var.value = "value-" + std::to_string(v);
            p.environmentVariables.push_back(var);
        }
        status.projects.push_back(p);
        QMServer s;
        s.id = p.id;
        s.status = QMServerStatus::running;
        s.port = p.port;
        s.pid = 1000 + n;
        s.startedAt = someDate();
        status.servers.push_back(s);
    }
    for (int n = 0; n < 20; ++n)
        status.databases.push_back(QMDatabase(QMUUID::random(), "db" + std::to_string(n), QMDatabaseType::postgresql,
                                              5432, QMDatabaseStatus::running, "127.0.0.1"));
    status.daemonVersion = "1.23.0";
    status.mail = QMMailStatus{true, 1025, true, std::nullopt, std::nullopt};
    return QMDaemonResponse{QMUUID::random(), QMDaemonResult::status(std::move(status))};
}

long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void encode(benchmark::State& state, const QMDaemonResponse& reply) {
    std::size_t bytes = 0;
    const long faultsBefore = minorFaults();
    for (auto _ : state) {
        auto frame = qm::frame::encodeMessage(reply);
        bytes = frame.size();
        benchmark::DoNotOptimize(frame);
    }
    // Each page of new memory the encoding touches faults once: about the body's
    // size for each copy of it that is made.
    state.counters["page_faults"] =
        static_cast<double>(minorFaults() - faultsBefore) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["body_pages"] = static_cast<double>(bytes) / 4096.0;
    state.counters["body_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void decode(benchmark::State& state, const QMDaemonResponse& reply) {
    const auto frame = qm::frame::encodeMessage(reply);
    const std::string_view body = std::string_view(frame).substr(qm::frame::headerByteCount);
    for (auto _ : state) {
        auto back = qm::frame::decodeMessage<QMDaemonResponse>(body);
        benchmark::DoNotOptimize(back);
    }
    state.counters["body_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

const QMDaemonResponse& mailReply() {
    static const QMDaemonResponse reply = largestMailReply();
    return reply;
}
const QMDaemonResponse& status500() {
    static const QMDaemonResponse reply = statusReply(500);
    return reply;
}

void BM_EncodeMail4MiB(benchmark::State& state) { encode(state, mailReply()); }
void BM_DecodeMail4MiB(benchmark::State& state) { decode(state, mailReply()); }
void BM_EncodeStatus500Projects(benchmark::State& state) { encode(state, status500()); }
void BM_DecodeStatus500Projects(benchmark::State& state) { decode(state, status500()); }

}  // namespace

BENCHMARK(BM_EncodeMail4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMail4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeStatus500Projects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStatus500Projects)->Unit(benchmark::kMillisecond);

namespace {

// The CPU time of this thread (its own work, page faults included), in milliseconds:
// on a machine busy with other work the wall clock counts their turns too.
double threadMilliseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Milliseconds per call of `ours` and of `peer`, best of several alternating runs,
// so that a busy machine's noise hits both sides alike.
std::pair<double, double> sideBySide(const std::function<void()>& ours, const std::function<void()>& peer) {
    auto timeOf = [](const std::function<void()>& f) {
        constexpr int calls = 5;
        const double start = threadMilliseconds();
        for (int n = 0; n < calls; ++n) f();
        return (threadMilliseconds() - start) / calls;
    };
    double best = 1e300, bestPeer = 1e300;
    for (int round = 0; round < 7; ++round) {
        best = std::min(best, timeOf(ours));
        bestPeer = std::min(bestPeer, timeOf(peer));
    }
    return {best, bestPeer};
}

bool report(const char* what, std::pair<double, double> times, double target) {
    const auto [ours, peer] = times;
    char goal[40] = "(reported)";
    if (target > 0) std::snprintf(goal, sizeof goal, "(target <= %.0f ms)", target);
    std::printf("%-34s %8.2f ms  %8.2f ms  %6.2f  %s\n", what, ours, peer, ours > 0 ? peer / ours : 0.0, goal);
    return target <= 0 || ours <= target;
}

void summary() {
    using qm::json::Json;
    struct Case {
        const char* encodeName;
        const char* decodeName;
        const QMDaemonResponse& reply;
        double target;
    };
    const Case cases[] = {{"encode mail reply 4 MiB (framed)", "decode mail reply 4 MiB", mailReply(), 8.0},
                          {"encode status, 500 projects", "decode status, 500 projects", status500(), 0.0}};
    std::printf("\nsocket JSON frames                      ours        peer (nlohmann)  ratio\n");
    bool met = true;
    for (const auto& c : cases) {
        const auto frame = qm::frame::encodeMessage(c.reply);
        const std::string_view body = std::string_view(frame).substr(qm::frame::headerByteCount);
        met &= report(c.encodeName,
                      sideBySide([&] { benchmark::DoNotOptimize(qm::frame::encodeMessage(c.reply)); },
                                 [&] {
                                     auto text = qm::json::encode(c.reply, qm::json::socketContext).dump();
                                     benchmark::DoNotOptimize(qm::frame::encode(text));
                                 }),
                      c.target);
        met &= report(c.decodeName,
                      sideBySide([&] { benchmark::DoNotOptimize(qm::frame::decodeMessage<QMDaemonResponse>(body)); },
                                 [&] {
                                     benchmark::DoNotOptimize(
                                         qm::json::decode<QMDaemonResponse>(qm::json::parseWithLibrary(body)));
                                 }),
                      c.target);
    }
    std::printf("targets %s\n", met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    // A run narrowed to some benchmarks (for a profile) leaves the summary out.
    bool narrowed = false;
    for (int i = 1; i < argc; ++i) narrowed |= std::string_view(argv[i]).starts_with("--benchmark_filter");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!narrowed) summary();
    return 0;
}
