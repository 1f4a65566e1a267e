// Query overhead: the table browser's preview of a 200-row PostgreSQL table
// through QMDatabaseQuery, side by side with running psql with the same
// arguments and statement directly and reading its output.
//
// Target: the preview costs at most 20 ms more per call than psql alone.
//
// Run: make bench, or build the target bench_DatabaseQueryBench and run
//   build/bench/bench_DatabaseQueryBench [calls]
// It starts the distribution's PostgreSQL 15 (linked as the system catalogue
// does) in a temporary state folder on a free port, as the user nobody when
// run as root, and stops it at the end. Without PostgreSQL it says so and
// exits 0.

#include "lib/BenchPorts.hpp"
#include "Services/Databases/Catalogue/QMLinkedEngineInstaller.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <grp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class T>
T run(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.restart();
    context.run();
    return future.get();
}

using qmbench::freePort;

// psql started and read to its end, with nothing of ours in between.
void runDirectly(const fs::path& client, const QMDatabaseQuery::Invocation& invocation) {
    std::vector<std::string> words{client.string()};
    words.insert(words.end(), invocation.arguments.begin(), invocation.arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    for (const auto& [key, value] : invocation.environment) environment.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int pipeFDs[2];
    if (::pipe(pipeFDs) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFDs[0]);
    pid_t pid = -1;
    ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    char buffer[65536];
    while (::read(pipeFDs[0], buffer, sizeof buffer) > 0) {
    }
    ::close(pipeFDs[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 50;
    char pattern[] = "/tmp/qm-query-bench-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    if (::geteuid() == 0) {
        // PostgreSQL refuses root.
        if (::chown(root.c_str(), 65534, 65534) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0) {
            std::perror("cannot switch to the user nobody");
            return 1;
        }
    }
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("QM_STATE_DIR", root.c_str(), 1);

    boost::asio::io_context context;
    QMDatabaseService engines(context.get_executor(), root);
    int status = 0;
    try {
        const auto manifest = QMServiceManifest::bundled();
        QMServiceRegistry registry(root);
        std::optional<QMServiceDefinition> entry;
        if (manifest)
            for (const auto& candidate : manifest->services)
                if (candidate.type == QMDatabaseType::postgresql) entry = candidate;
        if (!entry) throw std::runtime_error("no PostgreSQL entry in the catalogue");
        try {
            QMLinkedEngineInstaller::install(*entry, root, registry);
        } catch (const QMLinkedEngineError& error) {
            std::printf("database query bench: skipped (%s)\n", error.what());
            fs::remove_all(root);
            return 0;
        }
        registry.setPort(freePort(), QMDatabaseType::postgresql);
        const QMDatabase record(QMUUID::random(), "bench", QMDatabaseType::postgresql, std::nullopt,
                                QMDatabaseStatus::stopped, "127.0.0.1", std::string("dev"), std::string("secret"));
        const auto database = run(context, engines.provision(record)).database;
        const auto created = run(context, QMDatabaseQuery::run(
                                              "CREATE TABLE items AS SELECT i AS id, md5(i::text) AS name, now() AS at "
                                              "FROM generate_series(1, 200) AS i;",
                                              database, std::nullopt));
        if (created.kind == QMQueryOutcome::Kind::failed) throw std::runtime_error(created.message);

        const auto client = registry.binaryPath(QMDatabaseType::postgresql, "psql");
        const auto invocation = QMDatabaseQuery::invocation(
            *client,
            QMDatabaseQuery::previewStatement(
                "items", {{"id", "integer"}, {"name", "text"}, {"at", "timestamp with time zone"}},
                QMDatabaseQuery::wholeValueLimit, QMDatabaseType::postgresql),
            database, std::nullopt, true);
        // One of each first, so that both start warm.
        run(context, QMDatabaseQuery::preview("items", database, std::nullopt));
        runDirectly(*client, invocation);

        auto start = Clock::now();
        std::size_t rows = 0;
        for (int i = 0; i < calls; ++i)
            rows += run(context, QMDatabaseQuery::preview("items", database, std::nullopt)).table.rows.size();
        const double ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
        start = Clock::now();
        for (int i = 0; i < calls; ++i) runDirectly(*client, invocation);
        const double direct = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;

        std::printf("preview of 200 rows (%zu rows per call): %.2f ms per call\n", rows / calls, ours);
        std::printf("psql with the same statement directly:   %.2f ms per call\n", direct);
        std::printf("overhead: %.2f ms per call (target at most 20 ms): %s\n", ours - direct,
                    ours - direct <= 20 ? "target met" : "TARGET MISSED");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "database query bench: %s\n", error.what());
        status = 1;
    }
    run(context, engines.stopAll());
    fs::remove_all(root);
    return status;
}
