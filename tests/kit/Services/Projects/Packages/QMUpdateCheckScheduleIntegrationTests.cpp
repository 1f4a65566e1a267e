#include "Services/Projects/Packages/QMUpdateCheckSchedule.hpp"
#include "Services/Projects/Packages/QMUpdateCheckStore.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Kind = QMAvailableUpdate::Kind;

QMUpdateCheck runCheck(const QMProject& project, const fs::path& toolchain, double timeout = 60) {
    return qmtest::runAwaitable(QMUpdateCheckSchedule::check(project, toolchain, timeout));
}

// A toolchain folder whose usr/bin/swift is the stand-in toolchain.
fs::path standInToolchain(const fs::path& folder) {
    fs::create_directories(folder / "usr/bin");
    // create_symlink fails if the link is already there, so the folder must be a fresh one.
    fs::create_symlink(qmtest::binaryDir() / "tests/fixtures/swift-toolchain/swift", folder / "usr/bin/swift");
    return folder;
}

// Package.resolved and .build/workspace-state.json are what make the project eligible; without
// either of them isEligible says no.
QMProject builtProject(const fs::path& folder) {
    qmtest::writeFile(folder / "Package.swift",
                      "// swift-tools-version:6.0\n.package(url: \"https://github.com/vapor/vapor.git\", from: \"4.89.0\")\n");
    qmtest::writeFile(folder / "Package.resolved",
                      R"({"pins":[{"identity":"vapor","state":{"version":"4.89.0"}}],"version":3})");
    qmtest::writeFile(folder / ".build/workspace-state.json", "{}");
    QMProject project;
    project.id = QMUUID::random();
    project.name = "Demo";
    project.path = folder;
    return project;
}

TEST(QMUpdateCheckScheduleIntegration, ChecksAgainstTheStandInToolchainAndRecords) {
    qmtest::TempStateDir state;
    auto toolchain = standInToolchain(state / "toolchain");
    auto project = builtProject(state / "Demo");
    ASSERT_TRUE(QMUpdateCheckSchedule::isEligible(project, false));
    QMUpdateCheckStore store(QMUpdateCheckStore::defaultURL());

    {
        qmtest::ScopedEnv changes("STANDIN_SWIFT_PACKAGE_CHANGES", "~ vapor 4.89.0 -> vapor 4.99.3;+ jwt 4.2.2;- gone 1.0.0");
        auto check = runCheck(project, toolchain);
        EXPECT_FALSE(check.failure);
        EXPECT_EQ(check.updates, (std::vector<QMAvailableUpdate>{{"vapor", "4.89.0", "4.99.3", Kind::update},
                                                                 {"jwt", std::nullopt, "4.2.2", Kind::added}}));
        store.record(check, project.id);
    }
    // The store was opened with defaultURL(), so this also checks that the default is this file in
    // the support directory.
    const fs::path file = QMSupportDirectory::url() / "package-updates.json";
    ASSERT_TRUE(fs::exists(file));
    auto saved = QMUpdateCheckStore(file).load();
    ASSERT_EQ(saved.count(project.id), 1u);
    EXPECT_EQ(saved.at(project.id).updates.size(), 2u);
    // The search text has a blank after the colon, so it also holds the file to its indented form.
    EXPECT_NE(qmtest::readFile(file).find("\"identity\": \"jwt\""), std::string::npos);

    {
        qmtest::ScopedEnv fail("STANDIN_SWIFT_PACKAGE", "fail");
        auto check = runCheck(project, toolchain);
        // The failed run does not throw: the caller gets a check with no updates and the error
        // text in failure.
        EXPECT_TRUE(check.updates.empty());
        EXPECT_EQ(check.failure, "error: Failed to clone repository https://github.com/vapor/vapor.git: Could not "
                                 "resolve host: github.com");
        // A failure replaces the earlier updates: the project no longer counts as having any.
        EXPECT_TRUE(store.record(check, project.id).at(project.id).updates.empty());
    }

    // Up to date.
    auto upToDate = runCheck(project, toolchain);
    EXPECT_FALSE(upToDate.failure);
    EXPECT_TRUE(upToDate.updates.empty());

    // A dry run that outlasts its time.
    fs::path slow = state / "slow/usr/bin/swift";
    qmtest::writeFile(slow, "#!/bin/sh\nexec sleep 30\n");
    ::chmod(slow.c_str(), 0755);
    auto timedOut = runCheck(project, state / "slow", 0.3);
    // QMPackageUpdateChecker::check throws QMTimeoutError at this point, but the schedule's check
    // turns it into this text.
    EXPECT_EQ(timedOut.failure, "The check timed out.");
    EXPECT_TRUE(timedOut.updates.empty());
}

}  // namespace
