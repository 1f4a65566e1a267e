#pragma once

// NSS certificate databases for tests, made and read with the real certutil.

#include "Core/Process/QMSubprocess.hpp"
#include "Platform/QMNSSTrustStore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace nsstest {

// certutil's own listing of a database.
inline std::string listing(const std::filesystem::path& database) {
    return QMSubprocess::runSynchronously(QMNSSTrustStore::defaultProgram, {"-L", "-d", "sql:" + database.string()},
                                          std::nullopt, {}, true, 30)
        .output;
}

// A Firefox profile as Firefox makes it: a folder with an empty-password database.
inline void makeProfile(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto made = QMSubprocess::runSynchronously(QMNSSTrustStore::defaultProgram,
                                               {"-N", "--empty-password", "-d", "sql:" + folder.string()},
                                               std::nullopt, {}, true, 30);
    ASSERT_TRUE(made.succeeded()) << made.output;
}

}  // namespace nsstest
