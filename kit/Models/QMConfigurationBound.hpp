#pragma once

#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// What the configuration holds travels whole in the answers that list it (the
// status, the projects' and the databases' lists, and their events), and one
// answer takes at most one frame of 4 MiB. Together, the project records as
// the protocol writes them, each with room for its server's record, and the
// database records take at most `maxBytes`; error texts are not counted (an
// answer that can't carry them whole carries them cut to fit its frame), and
// the rest of a status (network, mail catcher, version) keeps the room left.
// A change that would take the configuration past the bound is refused in
// words; one that leaves it no larger is always taken (a configuration stored
// before the bound may be larger, and is answered in part).
struct QMConfigurationBound {
    static constexpr std::size_t maxBytes = 3 * 1024 * 1024;
    // The longest error text a server's or a database's record keeps, in
    // characters.
    static constexpr std::size_t errorCharacters = 512;

    // A project's record as the protocol writes it, the comma after it, and
    // room for its server's record with an empty error.
    static std::size_t projectBytes(const QMProject& project);
    // A database's record as the protocol writes it with an empty error and
    // the comma after it.
    static std::size_t databaseBytes(const QMDatabase& database);
    static std::size_t bytes(const std::vector<QMProject>& projects, const std::vector<QMDatabase>& databases);
    // An error text as a record keeps it: cut to `errorCharacters`, with an
    // ellipsis when it was cut.
    static std::string keptError(const std::string& text);
    // The bound in words: "the projects and databases may take at most 3 MB together".
    static std::string inWords();

    // `bytes` for a configuration that changes a record at a time: a record
    // is written as JSON only when it is new or has changed since it was
    // last measured, so that measuring a change costs a comparison of the
    // records, not an encoding of them all. Not for use from several threads.
    class Measure {
    public:
        std::size_t bytes(const std::vector<QMProject>& projects, const std::vector<QMDatabase>& databases);
        std::size_t projectBytes(const QMProject& project);
        std::size_t databaseBytes(const QMDatabase& database);

    private:
        std::unordered_map<QMUUID, std::pair<QMProject, std::size_t>> projects_;
        std::unordered_map<QMUUID, std::pair<QMDatabase, std::size_t>> databases_;
    };
};
