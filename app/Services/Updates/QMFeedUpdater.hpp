#pragma once

// The updater of the Linux build: reads a release feed (a small JSON document,
// {"version": "1.24.0", ...}) over HTTP(S) with the kit's libcurl session and
// reports whether its version is newer than this program's. It never
// downloads or installs anything: the update itself comes through the
// package the user installed from.
//
// The feed's address is a build option (QM_UPDATE_FEED_URL); the default lies
// under the reserved .invalid domain, so an unconfigured build contacts
// nobody. Automatic checks (off unless the user turns them on) run at start
// and once a day.

#include "Core/Async.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Updates/QMSoftwareUpdater.hpp"

#include <QObject>
#include <QTimer>

#include <optional>
#include <string>
#include <string_view>

class QMPreferenceStore;

class QMFeedUpdater : public QObject, public QMSoftwareUpdater {
    Q_OBJECT

public:
    static constexpr std::string_view automaticChecksKey = "qm.automaticallyChecksForUpdates";
    static constexpr std::size_t maxFeedBytes = 256 * 1024;
    static constexpr double timeoutSeconds = 30;
    static constexpr int automaticCheckIntervalMs = 24 * 60 * 60 * 1000;

    // The feed address compiled into this build.
    static std::string defaultFeedURL();

    QMFeedUpdater(qm::Executor kitExecutor, QMPreferenceStore& defaults, std::string feedURL,
                  std::string currentVersion, QObject* parent = nullptr);
    ~QMFeedUpdater() override;

    void start() override;
    bool canCheckForUpdates() const override { return started_ && !checking_; }
    void checkForUpdates() override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool value) override;

    // Why the last check failed; none after a check that worked.
    const std::optional<std::string>& lastError() const { return lastError_; }

    // The feed's display version; throws std::runtime_error with a clear text
    // for a feed that is not a JSON object with a non-empty "version" text.
    static std::string feedVersion(std::string_view body);
    // The longest version text a feed may name.
    static constexpr std::size_t maxVersionLength = 32;
    // True for a version this updater shows and keeps: dotted numbers
    // ("1.24.0"), at most maxVersionLength characters. A feed naming anything
    // else offers no update.
    static bool isPlausibleVersion(std::string_view version);
    // True when `candidate` is a later version than `current` (dotted numbers;
    // missing parts count as 0, anything after a part's digits is ignored).
    static bool isNewer(std::string_view candidate, std::string_view current);

private:
    qm::async<void> check();
    void setChecking(bool value);

    qm::Executor kit_;
    QMPreferenceStore& defaults_;
    std::string feedURL_;
    std::string currentVersion_;
    bool started_ = false;
    bool checking_ = false;
    std::optional<std::string> lastError_;
    QTimer timer_;
    QMTask task_;
};
