#pragma once

// Which dependency versions an update of a project would move: a dry run of
// `swift package update` read into a list of changes, reconciled with the
// versions pinned in Package.resolved; the difference of two pinned lists; the
// fingerprint of a check; and the commit messages that record a changed
// Package.resolved.

#include "Core/QMDate.hpp"
#include "Protocol/Records/QMResolvedPackage.hpp"
#include "Protocol/Records/QMUpdateCheck.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The dry run failed; the text is what the user sees.
class QMPackageUpdateError : public std::exception {
public:
    enum class Case { checkFailed };

    static QMPackageUpdateError checkFailed(std::string text) { return QMPackageUpdateError(std::move(text)); }

    Case kind() const { return Case::checkFailed; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const QMPackageUpdateError& other) const { return text_ == other.text_; }

private:
    explicit QMPackageUpdateError(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace QMPackageUpdateChecker {

inline constexpr std::string_view defaultFailureText = "swift package update --dry-run failed";

// Runs `swift package update --dry-run` of the toolchain (or /usr/bin/swift) in
// the project folder and answers the changes in the order printed, reconciled
// with Package.resolved when it can be read. (Arguments are taken by value:
// the coroutine outlives the caller's temporaries.) Throws QMTimeoutError when the run
// ran out of time and QMPackageUpdateError when it failed.
boost::asio::awaitable<std::vector<QMAvailableUpdate>> check(std::filesystem::path projectDirectory,
                                                             std::optional<std::filesystem::path> toolchainPath,
                                                             double timeout);

// The change lines ("~ name a -> name b", "+ name v", "- name v") of the
// tool's output; every other line is ignored.
std::vector<QMAvailableUpdate> parse(std::string_view output);

// The parsed changes measured against what is pinned: removals of unpinned
// packages go, updates of unpinned ones become additions, updates to the pinned
// version go, and every "from" is the pinned version text.
std::vector<QMAvailableUpdate> reconciled(const std::vector<QMAvailableUpdate>& updates,
                                          const std::vector<QMResolvedPackage>& pinned);

}  // namespace QMPackageUpdateChecker

namespace qm::packageupdates {

// The changes between two pinned lists, sorted by identity.
std::vector<QMAvailableUpdate> diff(const std::vector<QMResolvedPackage>& from,
                                    const std::vector<QMResolvedPackage>& to);

// The package's display name.
std::string name(const QMAvailableUpdate& update);

bool hasUpdates(const QMUpdateCheck& check);

// 64-bit FNV-1a, in lower-case hexadecimal, of the sorted "kind:identity@to"
// texts: the same set of targets gives the same fingerprint.
std::string fingerprint(const QMUpdateCheck& check);

}  // namespace qm::packageupdates

namespace QMPackageCommitMessage {

std::string update(const std::vector<QMAvailableUpdate>& changes);

// `formatDate` writes the date for the subject; by default `localDateTime`.
std::string revert(const std::vector<QMAvailableUpdate>& changes, QMDate date,
                   const std::function<std::string(QMDate)>& formatDate = {});

// The date in the local time zone, in the user's time locale (LC_TIME): its date
// form and its time without seconds, joined by ", " ("05.01.2026, 14:03" in
// German). The C locale writes "Jan 5, 2026 at 2:03 PM".
std::string localDateTime(QMDate date);

}  // namespace QMPackageCommitMessage
