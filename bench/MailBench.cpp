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
//   (Catching mail over SMTP is measured through the real daemon beside
//   postfix's smtp-sink in bench/mail-vs-smtp-sink.sh.)
//
// Run:  cmake --build build --target bench_MailBench && build/bench/bench_MailBench

#include "Core/QMData.hpp"
#include "Core/QMDate.hpp"
#include "Protocol/QMMailTransfer.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMMailStore.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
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

}  // namespace

BENCHMARK_MAIN();
