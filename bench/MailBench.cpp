// The mail catcher: parsing, loading the stored mailbox, and catching mail
// over SMTP until it is on disk.
//
// Targets:
//   - BM_ParseMultipart: a 1 MiB multipart message with a base64 attachment
//     parses at 50 MB/s or more (every decode is linear).
//   - BM_LoadAll500: loading the stored mailbox of 500 realistic messages
//     (each multipart/mixed: plain text and a few KiB of HTML as alternatives,
//     and a 100 KiB base64 attachment) takes at most 200 ms, both whole
//     (loadAll()) and as the list the daemon sends (loadAll(qm::mail::summary)).
//   - BM_SMTPCatcherToDisk: `smtp-source -s 20 -m 5000` (postfix's test
//     client, 20 sessions in parallel) against the catcher as the daemon runs
//     it (connections on the daemon's connection threads, each message saved
//     before it is answered, then parsed, the folder pruned to 500, the
//     message announced and its event encoded for a subscriber), side by
//     side with postfix's `smtp-sink -d`, which writes every message to a file
//     of its own: the catcher takes at least as many messages a second until
//     all are on disk and announced (ratio >= 1.00). It also prints what a
//     message cost each server and smtp-source (processor time, and how often
//     a thread went to sleep waiting, each time a wake-up later).
//
// Run:  cmake --build build --target bench_MailBench && build/bench/bench_MailBench
// (the SMTP benchmark needs /usr/sbin/smtp-source and smtp-sink, from the
// postfix package that scripts/install-deps installs for benchmarks only).

#include "lib/BenchPorts.hpp"
#include "Core/QMData.hpp"
#include "Core/QMDate.hpp"
#include "Core/Json.hpp"
#include "Protocol/QMEvent.hpp"
#include "Protocol/QMMailTransfer.hpp"
#include "Services/Mail/QMMailCatch.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMMailStore.hpp"
#include "Services/Mail/QMSMTPServer.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string multipartMessage(std::size_t attachmentBytes) {
    std::string binary(attachmentBytes, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    std::string encoded = qm::base64::encode(binary);
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
    return "From: App <app@shop.test>\r\nTo: user@example.com\r\nSubject: =?utf-8?Q?Your_order_=E2=9C=93?=\r\n"
           "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
           "--inner\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
           "Thanks for your order, caf=C3=A9.\r\nOpen https://shop.test/orders/1\r\n"
           "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Thanks for your order</p>\r\n--inner--\r\n"
           "--outer\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"invoice.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           wrapped + "--outer--\r\n";
}

void BM_ParseMultipart(benchmark::State& state) {
    const std::string raw = multipartMessage(760 * 1024);  // about 1 MiB once encoded
    for (auto _ : state) benchmark::DoNotOptimize(QMMailParser::parse(raw, "", QMDate{}));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ParseMultipart)->Unit(benchmark::kMillisecond);

// A message as mail frameworks send it: plain text and HTML alternatives
// (quoted-printable, a few KiB of HTML) and a PDF attachment in base64.
std::string realisticMessage(int index, std::size_t attachmentBytes) {
    const std::string n = std::to_string(index);
    std::string html = "<!DOCTYPE html>\r\n<html><head><meta charset=3D\"utf-8\"><style>body { font-family: sans-serif; }</style>"
                       "</head>\r\n<body>\r\n<h1>Your order #" + n + "</h1>\r\n";
    for (int row = 0; row < 40; ++row)
        html += "<tr><td class=3D\"item\">Article " + std::to_string(row) + " =E2=80=93 caf=C3=A9 cr=C3=A8me</td>"
                "<td class=3D\"price\">12,50 =E2=82=AC</td></tr>\r\n";
    html += "<p><a href=3D\"https://shop.test/orders/" + n + "\">See your order</a></p></body></html>\r\n";
    std::string binary(attachmentBytes, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131 + 7 + index) & 0xFF);
    const std::string encoded = qm::base64::encode(binary);
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
    return "Return-Path: <app@shop.test>\r\nReceived: from localhost by quillmere\r\n"
           "From: =?utf-8?Q?Caf=C3=A9_Shop?= <app@shop.test>\r\nTo: Jane Doe <jane@example.com>, ops@example.com\r\n"
           "Cc: billing@shop.test\r\nSubject: =?utf-8?Q?Your_order_=E2=9C=93_?=#" + n + "\r\n"
           "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\nMessage-ID: <" + n + "@shop.test>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"=_mixed_" + n + "\"\r\n\r\n"
           "--=_mixed_" + n + "\r\nContent-Type: multipart/alternative; boundary=\"=_alt_" + n + "\"\r\n\r\n"
           "--=_alt_" + n + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
           "Thanks for your order, caf=C3=A9.\r\nOpen https://shop.test/orders/" + n + "\r\n"
           "--=_alt_" + n + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           html + "--=_alt_" + n + "--\r\n"
           "--=_mixed_" + n + "\r\nContent-Type: application/pdf; name=\"invoice-" + n + ".pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"invoice-" + n + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           wrapped + "--=_mixed_" + n + "--\r\n";
}

constexpr int kStoredMessages = 500;
constexpr double kLoadTargetMs = 200;

// A mailbox folder of 500 realistic messages, saved as the daemon saves caught mail.
class StoredMailbox {
public:
    StoredMailbox() : folder_(fs::temp_directory_path() / ("qm-bench-mail-" + QMUUID::random().uuidString())), store_(folder_) {
        for (int i = 0; i < kStoredMessages; ++i) {
            const QMDate at(std::chrono::milliseconds(1'700'000'000'000LL + i));
            auto message = QMMailParser::parse(realisticMessage(i, 100 * 1024), "", at);
            message.receivedAt = at;
            store_.save(message);
        }
    }
    ~StoredMailbox() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    const QMMailStore& store() const { return store_; }

private:
    fs::path folder_;
    QMMailStore store_;
};

template <class Load>
void loadAllBench(benchmark::State& state, const char* what, Load load) {
    static const StoredMailbox mailbox;  // shared by both benchmarks, removed at exit
    double best = 0;
    std::size_t loaded = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto messages = load(mailbox.store());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        loaded = messages.size();
        benchmark::DoNotOptimize(messages);
        best = best == 0 ? ms : std::min(best, ms);
    }
    if (loaded != kStoredMessages) {
        state.SkipWithError("not every stored message was loaded");
        return;
    }
    state.counters["best_ms"] = best;
    state.counters["target_ms"] = kLoadTargetMs;
    std::printf("%s of %d realistic messages: best %.1f ms (target <= %.0f ms)\n", what, kStoredMessages, best,
                kLoadTargetMs);
}

void BM_LoadAll500(benchmark::State& state) {
    loadAllBench(state, "loadAll()", [](const QMMailStore& store) { return store.loadAll(); });
}
BENCHMARK(BM_LoadAll500)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadAll500Summaries(benchmark::State& state) {
    loadAllBench(state, "loadAll(qm::mail::summary)", [](const QMMailStore& store) { return store.loadAll(qm::mail::summary); });
}
BENCHMARK(BM_LoadAll500Summaries)->Unit(benchmark::kMillisecond)->Iterations(5);

// One caught message stored as the daemon does it, into a full folder.
void BM_SaveAndPruneFullFolder(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("qm-bench-mail-" + QMUUID::random().uuidString());
    QMMailStore store(folder);
    auto message = QMMailParser::parse(multipartMessage(1024), "", QMDate{});
    std::int64_t millis = 1'700'000'000'000LL;
    for (int i = 0; i < QMMailStore::messageCap; ++i) {
        message.id = QMUUID::random();
        message.receivedAt = QMDate(std::chrono::milliseconds(millis++));
        store.save(message);
    }
    for (auto _ : state) {
        message.id = QMUUID::random();
        message.receivedAt = QMDate(std::chrono::milliseconds(millis++));
        store.save(message);
        store.prune(QMMailStore::messageCap);
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_SaveAndPruneFullFolder)->Unit(benchmark::kMicrosecond);

// ---- SMTP -----------------------------------------------------------------------

using qmbench::freePort;

constexpr int kSessions = 20;
constexpr int kMessages = 5000;

// What a program cost the machine over a run: processor time and the times
// one of its threads went to sleep waiting (each one a wake-up later).
struct RunCost {
    double cpuSeconds = 0;
    long sleeps = 0;
};

RunCost costOf(const rusage& usage) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

RunCost operator-(const RunCost& a, const RunCost& b) { return {a.cpuSeconds - b.cpuSeconds, a.sleeps - b.sleeps}; }

RunCost usageOf(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return costOf(usage);
}

// One run of one side: its seconds (negative when it failed), what the
// server cost and what smtp-source cost.
struct Run {
    double seconds = -1;
    RunCost server;
    RunCost source;
};

// Seconds that smtp-source takes to send every message to the port; what it
// cost goes to `source`.
double runSource(std::uint16_t port, RunCost& source) {
    const std::string command = "timeout 300 /usr/sbin/smtp-source -s " + std::to_string(kSessions) + " -m " +
                                std::to_string(kMessages) + " 127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1";
    const RunCost before = usageOf(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    source = usageOf(RUSAGE_CHILDREN) - before;
    return status == 0 ? seconds : -1;
}

fs::path scratchFolder(const std::string& prefix) {
    const fs::path folder = fs::temp_directory_path() / (prefix + QMUUID::random().uuidString());
    fs::create_directories(folder);
    return folder;
}

// Seconds smtp-sink takes with every message dumped to a file of its own.
Run sinkRun() {
    const std::uint16_t port = freePort();
    const fs::path folder = scratchFolder("qm-bench-sink-");
    const std::string dumps = (folder / "%H/%M.").string();
    const bool root = ::geteuid() == 0;
    // The sink drops its rights to nobody when started by root.
    if (root) fs::permissions(folder, fs::perms::all);
    const pid_t sink = ::fork();
    if (sink == 0) {
        const std::string address = "127.0.0.1:" + std::to_string(port);
        if (root)
            ::execl("/usr/sbin/smtp-sink", "smtp-sink", "-u", "nobody", "-d", dumps.c_str(), address.c_str(), "256",
                    nullptr);
        else
            ::execl("/usr/sbin/smtp-sink", "smtp-sink", "-d", dumps.c_str(), address.c_str(), "256", nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 200 && !QMPortScanner::hasListener(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Run run;
    run.seconds = runSource(port, run.source);
    ::kill(sink, SIGTERM);
    rusage usage{};
    ::wait4(sink, nullptr, 0, &usage);
    run.server = costOf(usage);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ++files;
    if (files < static_cast<std::size_t>(kMessages)) run.seconds = -1;
    fs::remove_all(folder);
    return run;
}

// The daemon's threads: one for its own work, and one per core (at most 8)
// for the connections it serves.
struct DaemonThreads {
    boost::asio::io_context service{1};
    std::vector<std::unique_ptr<boost::asio::io_context>> connections;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;

    DaemonThreads() {
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        guards.push_back(boost::asio::make_work_guard(service));
        threads.emplace_back([this] { service.run(); });
        for (unsigned i = 0; i < count; ++i) {
            connections.push_back(std::make_unique<boost::asio::io_context>(1));
            guards.push_back(boost::asio::make_work_guard(*connections.back()));
            threads.emplace_back([c = connections.back().get()] { c->run(); });
        }
    }
    ~DaemonThreads() {
        guards.clear();
        service.stop();
        for (auto& context : connections) context->stop();
        for (auto& thread : threads) thread.join();
    }
    std::vector<qm::Executor> connectionExecutors() const {
        std::vector<qm::Executor> list;
        for (const auto& context : connections) list.push_back(context->get_executor());
        return list;
    }
};

// Seconds from the first connection until every message is on disk and
// announced, with the catcher set up as the daemon sets it up.
Run catcherRun() {
    DaemonThreads threads;
    auto& context = threads.service;
    QMSMTPServer::Options options;
    options.sessionExecutors = threads.connectionExecutors();
    auto server = QMSMTPServer::create(context.get_executor(), freePort(), options);
    boost::asio::co_spawn(context, server->start(), boost::asio::use_future).get();

    const fs::path folder = scratchFolder("qm-bench-smtp-");
    const QMMailStore store(folder);
    qm::mail::keepCaughtMail(*server, store, nullptr);
    // The daemon's reader: each message announced, its event encoded as for
    // one subscriber.
    auto announce = [](std::shared_ptr<QMMailMessageStream> messages, QMMailStore store) -> qm::async<int> {
        int announced = 0;
        while (announced < kMessages) {
            auto message = co_await messages->next();
            if (!message) break;
            const QMEvent event = qm::mail::caughtMailEvent(store, *message);
            benchmark::DoNotOptimize(qm::json::dumpSocket(qm::json::encode(event)));
            ++announced;
        }
        co_return announced;
    };
    auto done = boost::asio::co_spawn(boost::asio::make_strand(context), announce(server->messages(), store),
                                      boost::asio::use_future);
    Run run;
    const RunCost before = usageOf(RUSAGE_SELF);
    const auto start = Clock::now();
    const double sent = runSource(server->boundPort(), run.source);
    const bool complete = sent >= 0 && done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.server = usageOf(RUSAGE_SELF) - before;
    if (!complete) server->messages()->interrupt();
    const int announced = done.get();
    server->stop();
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) ++files;
    fs::remove_all(folder);
    const bool allKept = files == static_cast<std::size_t>(std::min(kMessages, QMMailStore::messageCap));
    run.seconds = complete && announced == kMessages && allKept ? seconds : -1;
    return run;
}

void BM_SMTPCatcherToDisk(benchmark::State& state) {
    if (::access("/usr/sbin/smtp-source", X_OK) != 0 || ::access("/usr/sbin/smtp-sink", X_OK) != 0) {
        state.SkipWithError("smtp-source or smtp-sink missing (postfix package)");
        return;
    }
    // Both sides take turns, three runs each, and each keeps its best: the
    // machine's other work weighs on both alike.
    constexpr int kRounds = 3;
    double catcher = 0, sink = 0;
    Run catcherBest, sinkBest;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const Run caught = catcherRun();
            const Run sunk = sinkRun();
            if (caught.seconds <= 0 || sunk.seconds <= 0) {
                state.SkipWithError("a run failed");
                return;
            }
            if (round == 0 || caught.seconds < catcher) catcherBest = caught;
            if (round == 0 || sunk.seconds < sink) sinkBest = sunk;
            catcher = round == 0 ? caught.seconds : std::min(catcher, caught.seconds);
            sink = round == 0 ? sunk.seconds : std::min(sink, sunk.seconds);
        }
    }
    const double ratio = sink / catcher;
    state.counters["catcher_msgs_per_s"] = kMessages / catcher;
    state.counters["sink_msgs_per_s"] = kMessages / sink;
    state.counters["ratio_to_sink"] = ratio;
    std::printf("SMTP catcher to disk: catcher %.0f msg/s, smtp-sink -d %.0f msg/s, ratio %.2f (target >= 1.00)\n",
                kMessages / catcher, kMessages / sink, ratio);
    // Per message, in the best run of each side: what the server and what
    // smtp-source cost (a sleep is a thread that waited and was woken).
    auto perMessage = [](const char* name, const Run& run) {
        std::printf("  %s per message: server %.1f us processor, %.2f sleeps; smtp-source %.1f us processor, %.2f sleeps\n",
                    name, run.server.cpuSeconds * 1e6 / kMessages, static_cast<double>(run.server.sleeps) / kMessages,
                    run.source.cpuSeconds * 1e6 / kMessages, static_cast<double>(run.source.sleeps) / kMessages);
    };
    perMessage("catcher  ", catcherBest);
    perMessage("smtp-sink", sinkBest);
    std::fflush(stdout);
}
BENCHMARK(BM_SMTPCatcherToDisk)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
