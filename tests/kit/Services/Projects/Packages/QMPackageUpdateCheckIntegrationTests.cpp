/*
 * Runs QMPackageUpdateChecker::check against small shell scripts that take the place of swift, so
 * that launching a process, reading its output, judging its exit status and keeping a time limit
 * are all exercised without a real toolchain. The steps share one temporary folder, and each
 * writes its script to the same usr/bin/swift, so they must run one after another. The first step
 * is a dry run that works and is merged with the pins of Package.resolved; the others cover the
 * two forms of failure text and the timeout.
 */
#include "Services/Projects/Packages/QMPackageUpdateChecker.hpp"

#include "Core/Async.hpp"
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

// A toolchain folder whose usr/bin/swift is the given shell script.
fs::path makeToolchain(const qmtest::TempDir& dir, const std::string& script) {
    fs::path swift = dir / "toolchain/usr/bin/swift";
    // The #! line and the execute permission set next are both needed for the file to start as a
    // program.
    qmtest::writeFile(swift, "#!/bin/sh\n" + script);
    ::chmod(swift.c_str(), 0755);
    return dir / "toolchain";
}

template <class F>
auto runCheck(F&& make) {
    // The awaitable is driven to its end here, while the caller's lambda and the locals it
    // captures by reference are still alive.
    return qmtest::runAwaitable(make());
}

TEST(QMPackageUpdateCheckIntegration, ReadsTheDryRunAndFailures) {
    qmtest::TempDir dir;
    fs::path project = dir / "project";
    qmtest::writeFile(project / "Package.resolved",
                      R"({"pins":[{"identity":"vapor","state":{"version":"4.99.0"}}],"version":2})");
    // The dry run runs in the project folder with its arguments in order.
    auto toolchain = makeToolchain(dir,
                                   "[ \"$*\" = 'package update --dry-run' ] || exit 9\n"
                                   "[ -f Package.resolved ] || exit 8\n"
                                   "echo '2 dependencies have changed:'\n"
                                   "echo '~ vapor 4.98.0 -> vapor 4.100.0' >&2\n"
                                   "echo '+ swift-crypto 3.3.0'\n");
    auto updates = runCheck([&] { return QMPackageUpdateChecker::check(project, toolchain, 30); });
    // The script says vapor moves from 4.98.0, but the pin says 4.99.0 and the pin wins. The vapor
    // line went to standard error, so both streams must be read.
    EXPECT_EQ(updates, (std::vector<QMAvailableUpdate>{{"vapor", "4.99.0", "4.100.0", Kind::update},
                                                       {"swift-crypto", std::nullopt, "3.3.0", Kind::added}}));

    auto failing = makeToolchain(dir, "echo 'error: the manifest is broken'\necho '   '\nexit 1\n");
    try {
        runCheck([&] { return QMPackageUpdateChecker::check(project, failing, 30); });
        FAIL() << "expected a failure";
    } catch (const QMPackageUpdateError& e) {
        // The line of blanks that the script prints last does not get into the message.
        EXPECT_STREQ(e.what(), "error: the manifest is broken");
    }

    // With no output to quote, the message falls back to naming the command.
    auto silent = makeToolchain(dir, "exit 3\n");
    try {
        runCheck([&] { return QMPackageUpdateChecker::check(project, silent, 30); });
        FAIL() << "expected a failure";
    } catch (const QMPackageUpdateError& e) {
        EXPECT_STREQ(e.what(), "swift package update --dry-run failed");
    }

    // exec puts sleep in the shell's place, so ending that one process leaves no child running.
    auto slow = makeToolchain(dir, "exec sleep 30\n");
    EXPECT_THROW(runCheck([&] { return QMPackageUpdateChecker::check(project, slow, 0.3); }), QMTimeoutError);
}

}  // namespace
