#pragma once

// The engine servers this program launched, for the whole process and
// readable from any thread: a program that ends while its engines stop must
// know which of its child process groups are engines, and which of them are
// still being stopped (Redis writing its snapshot, MariaDB flushing its
// tables), so that it never kills one of them while it saves its data.

#include "Models/QMDatabaseType.hpp"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMChildProcess;

struct QMEngineProcesses {
    struct Entry {
        QMDatabaseType type = QMDatabaseType::sqlite;
        pid_t pid = 0;
        bool stopping = false;
        bool operator==(const Entry&) const = default;
    };

    // Notes a server just launched; it is forgotten once it has been reaped,
    // or, when its object went first, once it has ended.
    static void launched(QMDatabaseType type, const std::shared_ptr<QMChildProcess>& child);
    // The launched servers not yet forgotten (their pids cannot have been
    // reused), and those left to finish that still run.
    static std::vector<Entry> running();
    // The engines whose stop is under way, each once, whether or not this
    // program launched them.
    static std::vector<QMDatabaseType> stopping();

    // Notes a server that was asked to stop and was still saving its data
    // when the stop gave up waiting: it is left to finish on its own, and
    // counts as stopping (never signalled again) for as long as it runs.
    static void leftToFinish(QMDatabaseType type, pid_t pid);
    // The engines left so that still run, each once.
    static std::vector<QMDatabaseType> leftToFinish();
    // Whether the process of the pid is a server left so that still runs.
    static bool isLeftToFinish(pid_t pid);

    // Notes a server that was asked to stop and refused because it could not
    // save its data (a full disk): it keeps running with that data in memory
    // only, which a quit must tell. Named for as long as it runs.
    static void unableToSave(QMDatabaseType type, pid_t pid);
    // The engines so that still run, each once.
    static std::vector<QMDatabaseType> unableToSave();

    // Notes that the engine's server ended without being asked (killed, or
    // it crashed), in words that say so; the owner of the records takes the
    // words once, to say it there.
    static void endedByItself(QMDatabaseType type, std::string words);
    static std::optional<std::string> takeEndedByItself(QMDatabaseType type);

    // Marks the engine as being stopped for as long as it lives.
    class Stopping {
    public:
        explicit Stopping(QMDatabaseType type);
        ~Stopping();
        Stopping(const Stopping&) = delete;
        Stopping& operator=(const Stopping&) = delete;

    private:
        QMDatabaseType type_;
    };
};
