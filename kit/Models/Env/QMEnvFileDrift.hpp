#pragma once

#include "Models/Env/QMEnvironmentVariable.hpp"

#include <optional>
#include <string>
#include <vector>

// How a project's `.env` file differs from the variables the program stores:
// the file's variables the program does not know ("added"), and the keys that
// reach the server with another value than the file holds ("changed").
struct QMEnvFileDrift {
    struct Change {
        std::string key;
        QMEnvironmentVariable stored;  // the stored entry in effect for the key
        QMEnvironmentVariable file;    // the file's entry in effect for the key
        bool operator==(const Change&) const = default;
    };

    std::vector<QMEnvironmentVariable> added;  // file order, every occurrence
    std::vector<Change> changed;               // in the order of the stored keys

    QMEnvFileDrift() = default;
    QMEnvFileDrift(const std::vector<QMEnvironmentVariable>& stored, const std::vector<QMEnvironmentVariable>& file);

    bool operator==(const QMEnvFileDrift&) const = default;

    bool isEmpty() const { return added.empty() && changed.empty(); }
    std::vector<std::string> addedKeys() const;
    std::vector<std::string> changedKeys() const;
    // One line naming the changed keys; none without changes.
    std::optional<std::string> changedSummary() const;
    // The console line written when a server starts with drifting values.
    std::optional<std::string> launchNote() const;
    // `variables` with the file's values (and enabled flags) of the changed
    // keys, plus the added variables at the end when asked.
    std::vector<QMEnvironmentVariable> applied(const std::vector<QMEnvironmentVariable>& variables,
                                               bool includingAdded) const;
};
