// The share tunnel's memory under the two floods a relay can send, and what it
// gives back once the share has stopped (bench/tunnel-memory.sh runs it).
//
// The relay and the project server run in a child process (the test suite's
// fake hosting service, which answers plain HTTP and takes the agent's
// WebSocket on one port); this process holds only the tunnel client, as the
// application does, so its resident size is the client's alone.
//
//   replies: the relay asks for BENCH_PAGES (default 100) pages of 4.9 MB at
//            once and reads nothing until the client's queue stops growing,
//            then reads again; every page must come back with status 200.
//   bodies:  the relay sends BENCH_UPLOADS (default 40) requests whose bodies
//            are 6,000,000 bytes (8 MB frames); every one must be answered
//            (served, or a 503 for those beyond the bounds).
// For each: the growth of the high-water mark over the resident size before.
// Then the share is stopped and the client let go of: the resident size a
// moment later, against the size before the first flood.

#include "Services/Hosting/Tunnel/QMTunnelClient.hpp"

#include "Core/QMData.hpp"
#include "QMFakeHostingService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPageBytes = 4'900'000;
constexpr std::size_t kUploadBytes = 6'000'000;

int envInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// VmRSS or VmHWM of this process, in KiB.
long statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

void resetHighWaterMark() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One line each way between this process and the harness.
struct Pipe {
    int read = -1, write = -1;
    void send(const std::string& line) const {
        std::string text = line + "\n";
        if (::write(write, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(3);
    }
    std::string receive() const {
        std::string line;
        char c;
        while (::read(read, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
};

nlohmann::json request(int rid, const std::string& path, const std::string& body = {}) {
    nlohmann::json frame{{"type", "request"}, {"rid", rid}, {"method", body.empty() ? "GET" : "POST"},
                         {"path", path},      {"headers", nlohmann::json::object()}};
    if (!body.empty()) frame["bodyBase64"] = qm::base64::encode(body);
    return frame;
}

// The child: relay and project server, driven by the parent's commands.
[[noreturn]] void harness(const Pipe& pipe) {
    const std::string page(kPageBytes, 'p');
    qmtest::FakeHostingService service([&](const qmtest::FakeRequest& r) {
        return qmtest::FakeReply::text(200, r.target == "/page" ? page : "ok", "text/plain");
    });
    service.limitAgentReceiveBuffer(64 * 1024);
    pipe.send(std::to_string(service.port()));
    if (!service.waitForAgent(std::chrono::seconds(60))) std::_Exit(4);
    service.sendToAgent(R"({"type":"ready","id":"b","url":"https://b.share.example","expiresAt":1})");
    for (;;) {
        std::istringstream command(pipe.receive());
        std::string verb;
        int count = 0;
        command >> verb >> count;
        if (verb == "pages") {
            service.pauseReadingFromAgent(true);
            for (int rid = 0; rid < count; ++rid) service.sendToAgent(request(rid, "/page").dump());
            pipe.send("sent");
        } else if (verb == "read") {
            service.pauseReadingFromAgent(false);
            int ok = 0;
            for (int i = 0; i < count; ++i) {
                auto reply = service.nextFromAgent(std::chrono::seconds(300));
                if (!reply) break;
                auto response = nlohmann::json::parse(*reply);
                if (response["status"] == 200 &&
                    qm::base64::decode(response["bodyBase64"].get<std::string>())->size() == kPageBytes)
                    ++ok;
            }
            pipe.send(std::to_string(ok));
        } else if (verb == "uploads") {
            const std::string body(kUploadBytes, 'u');
            for (int rid = 0; rid < count; ++rid) service.sendToAgent(request(10'000 + rid, "/upload", body).dump());
            int answered = 0;
            for (int i = 0; i < count; ++i) {
                auto reply = service.nextFromAgent(std::chrono::seconds(300));
                if (!reply) break;
                auto status = nlohmann::json::parse(*reply)["status"];
                if (status == 200 || status == 503) ++answered;
            }
            pipe.send(std::to_string(answered));
        } else {
            std::_Exit(0);
        }
    }
}

void print(const char* label, long kib) { std::printf("%-58s %8.1f MB\n", label, kib / 1024.0); }

}  // namespace

int main() {
    const int pages = envInt("BENCH_PAGES", 100);
    const int uploads = envInt("BENCH_UPLOADS", 40);
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return 2;
    const pid_t child = ::fork();
    if (child == 0) harness(Pipe{down[0], up[1]});
    const Pipe pipe{up[0], down[1]};
    const int port = std::stoi(pipe.receive());

    long before = 0, afterStop = 0, repliesPeak = 0, bodiesPeak = 0;
    int pagesBack = 0, uploadsAnswered = 0;
    {
        asio::io_context context;
        auto work = asio::make_work_guard(context);
        std::thread thread([&] { context.run(); });
        auto client = QMTunnelClient::create(
            context.get_executor(), port, []() -> qm::async<std::string> { co_return "bench"; },
            boost::urls::url("ws://127.0.0.1:" + std::to_string(port)));
        asio::co_spawn(context, client->start(), asio::use_future).get();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        before = statusKiB("VmRSS");

        // Replies: until the queue has stopped growing for a second, then read.
        resetHighWaterMark();
        pipe.send("pages " + std::to_string(pages));
        if (pipe.receive() != "sent") return 5;
        std::size_t last = 0;
        for (int still = 0; still < 10;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto now = client->queuedBytes();
            still = now == last && now >= QMTunnelClient::maxQueuedBytes ? still + 1 : 0;
            last = now;
        }
        const long stuck = statusKiB("VmHWM");
        pipe.send("read " + std::to_string(pages));
        pagesBack = std::stoi(pipe.receive());
        repliesPeak = std::max(stuck, statusKiB("VmHWM"));

        // Bodies.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        resetHighWaterMark();
        const long beforeBodies = statusKiB("VmRSS");
        pipe.send("uploads " + std::to_string(uploads));
        uploadsAnswered = std::stoi(pipe.receive());
        bodiesPeak = statusKiB("VmHWM") - beforeBodies + before;

        client->close();
        client.reset();
        std::this_thread::sleep_for(std::chrono::seconds(4));  // past the close's grace
        work.reset();
        context.stop();
        thread.join();
    }
    afterStop = statusKiB("VmRSS");
    pipe.send("quit");
    ::waitpid(child, nullptr, 0);

    if (pagesBack != pages || uploadsAnswered != uploads) {
        std::printf("the work was not done: %d of %d pages came back, %d of %d uploads were answered\n", pagesBack,
                    pages, uploadsAnswered, uploads);
        return 1;
    }
    std::printf("share tunnel client, %d pages of 4.9 MB to a relay that reads nothing, then %d uploads of 6 MB\n",
                pages, uploads);
    print("resident before", before);
    print("growth at the peak of the reply flood", repliesPeak - before);
    print("growth at the peak of the body flood", bodiesPeak - before);
    print("resident after the share stopped", afterStop);
    std::printf("target: each flood grows the process by at most 300 MB%s\n",
                std::max(repliesPeak, bodiesPeak) - before <= 300 * 1024 ? "" : " (NOT met)");
    std::printf("target: after the share stops the resident size is back within 32 MB of before%s\n",
                afterStop - before <= 32 * 1024 ? "" : " (NOT met)");
    return 0;
}
