#pragma once

#include "Models/Env/QMEnvironmentVariable.hpp"

#include <cstddef>
#include <string>
#include <vector>

// A project's variables travel with the project in one message between the
// application and the daemon and are stored with it: together they take at
// most `maxBytes` as written there (JSON, where a control character takes
// six). A list read from .env is taken, in file order, as far as it fits; the
// file itself keeps every line. The application and the daemon hold a
// project's list to the same bound.
struct QMEnvironmentListBound {
    static constexpr std::size_t maxBytes = 1024 * 1024;

    // The bytes `variables` take in that message: each record as the protocol
    // writes it, and the comma after it.
    static std::size_t encodedBytes(const std::vector<QMEnvironmentVariable>& variables);
    // How many of `variables`, from the first on, fit beside a list that takes
    // `bytes` already; `bytes` grows by what they take.
    static std::size_t countFitting(const std::vector<QMEnvironmentVariable>& variables, std::size_t& bytes);
    // The bound in words: "a project’s variables may take at most 1 MB".
    static std::string inWords();
};
