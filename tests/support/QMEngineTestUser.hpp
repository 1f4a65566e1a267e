#pragma once

// For programs that start real database engines: PostgreSQL and MariaDB refuse
// root, so a root run continues as `nobody`, with a home folder of its own.
// The engine catalogue is read first, while the checkout is still readable.

#include "Core/Process/QMProcessStat.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Catalogue/QMLinkedEngineInstaller.hpp"
#include "Services/Databases/Catalogue/QMServiceDefinition.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"

#include "QMTestSupport.hpp"

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qmtest {

class EngineTestUser {
public:
    // Reads the engine catalogue; leaveRoot does so first.
    static bool loadCatalogue() {
        catalogue() = QMServiceManifest::load(fixturesDir() /
                                              "../../kit/Services/Databases/Catalogue/service-manifest.json");
        return catalogue().has_value();
    }

    // Call once, from a static initialiser, before any test runs.
    static bool leaveRoot() {
        loadCatalogue();
        if (::geteuid() != 0) return true;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            std::perror("engine tests: cannot switch to an unprivileged user");
            std::abort();
        }
        static char home[] = "/tmp/qm-engine-home-XXXXXX";
        if (::mkdtemp(home)) ::setenv("HOME", home, 1);
        return true;
    }

    // The catalogue's entry for the engine; none without a catalogue.
    static std::optional<QMServiceDefinition> catalogueEntry(QMDatabaseType type) {
        if (!catalogue()) return std::nullopt;
        for (const auto& service : catalogue()->services)
            if (service.type == type) return service;
        return std::nullopt;
    }

    // The distribution's engine, linked into the state folder and registered
    // on a free port; none, with the reason, when this machine lacks it.
    static std::optional<QMInstalledService> installLinked(QMDatabaseType type, std::string& missing) {
        auto entry = catalogueEntry(type);
        if (!entry) {
            missing = "no catalogue entry";
            return std::nullopt;
        }
        QMServiceRegistry registry(QMSupportDirectory::url());
        try {
            auto installed = QMLinkedEngineInstaller::install(*entry, QMSupportDirectory::url(), registry);
            registry.setPort(freeTCPPort(), type);
            return installed;
        } catch (const std::exception& error) {
            missing = std::string("not on this machine: ") + error.what();
            return std::nullopt;
        }
    }

private:
    static std::optional<QMServiceManifest>& catalogue() {
        static std::optional<QMServiceManifest> manifest;
        return manifest;
    }
};

// redis-cli of `installed` on `port`, with `password` (if any) in its
// environment: its answer, or "refused" when the server refuses the login.
inline std::string redisAnswer(const QMInstalledService& installed, std::int64_t port,
                               const std::optional<std::string>& password, std::vector<std::string> words) {
    words.insert(words.begin(), {"-p", std::to_string(port)});
    std::map<std::string, std::string> environment;
    if (password) environment["REDISCLI_AUTH"] = *password;
    const auto result =
        QMSubprocess::runSynchronously(installed.binaryURL("redis-cli"), words, std::nullopt, environment, true, 60);
    const auto text = result.output + result.errorOutput;
    if (text.find("NOAUTH") != std::string::npos || text.find("WRONGPASS") != std::string::npos) return "refused";
    return result.output;
}

// Whether the process runs (it is neither gone nor waiting to be reaped).
inline bool processLives(pid_t pid) {
    const auto stat = readProcessStat(pid);
    return stat && stat->isLive();
}

// The child of `parent` whose command line, as it shows it, begins with
// `name` (PostgreSQL's "postgres: checkpointer").
inline std::optional<pid_t> childNamed(pid_t parent, const std::string& name) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto text = entry.path().filename().string();
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(text);
        const auto stat = readProcessStat(pid);
        if (stat && stat->parent == parent && readFile(entry.path() / "cmdline").starts_with(name)) return pid;
    }
    return std::nullopt;
}

// The command lines of the live children of `parent`, as they show them
// (PostgreSQL's "postgres: quillmere postgres 127.0.0.1(40112) SELECT").
inline std::vector<std::string> childTitles(pid_t parent) {
    std::vector<std::string> titles;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto text = entry.path().filename().string();
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = readProcessStat(std::stoi(text));
        if (stat && stat->parent == parent && stat->isLive()) titles.push_back(readFile(entry.path() / "cmdline"));
    }
    return titles;
}

// A process held by SIGSTOP (to make an engine's stop take longer than its
// limit), let go again at the end of the scope whatever happened.
struct HeldProcess {
    pid_t pid;
    explicit HeldProcess(pid_t held) : pid(held) {
        if (pid > 0) ::kill(pid, SIGSTOP);
    }
    ~HeldProcess() { release(); }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    void release() const {
        if (pid > 0) ::kill(pid, SIGCONT);
    }
};

// The process that holding makes the engine's stop wait on: PostgreSQL's
// checkpointer, which writes the last checkpoint, or MariaDB's server itself.
inline pid_t slowToStop(QMDatabaseType type, pid_t server) {
    if (type != QMDatabaseType::postgresql) return server;
    return childNamed(server, "postgres: checkpointer").value_or(0);
}

}  // namespace qmtest
