#pragma once

// The engine servers this program launched, for the whole process and
// readable from any thread: a program that ends while its engines stop must
// know which of its child process groups are engines, and which of them are
// still being stopped (Redis writing its snapshot, MariaDB flushing its
// tables), so that it never kills one of them while it saves its data.

#include "Models/QMDatabaseType.hpp"

#include <sys/types.h>

#include <memory>
#include <vector>

class QMChildProcess;

struct QMEngineProcesses {
    struct Entry {
        QMDatabaseType type = QMDatabaseType::sqlite;
        pid_t pid = 0;
        bool stopping = false;
        bool operator==(const Entry&) const = default;
    };

    // Notes a server just launched; it is forgotten once it has been reaped.
    static void launched(QMDatabaseType type, const std::shared_ptr<QMChildProcess>& child);
    // The launched servers not yet reaped (their pids cannot have been reused).
    static std::vector<Entry> running();
    // The engines whose stop is under way, each once, whether or not this
    // program launched them.
    static std::vector<QMDatabaseType> stopping();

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
