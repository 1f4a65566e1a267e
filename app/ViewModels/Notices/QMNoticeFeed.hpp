#pragma once

// The running program's current notice list: the notice centre's catalogue
// over the application state, the daemon controller, the software updater,
// the release notes and the mail model. It is recomputed on
// the next turn of the event loop after any of them changes, and handed to
// whoever listens (the notice notifier, the window's notice bar).

#include "Models/Notices/QMNotice.hpp"
#include "ViewModels/Notices/QMNoticeSources.hpp"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class KZWhatsNew;
class QMAppViewModel;
class QMDaemonController;
class QMMailViewModel;
class QMNoticeCenter;
class QMUpdaterController;

// The daemon controller as the catalogue reads it.
class QMDaemonNoticeSource : public QMNoticeDaemonSource {
public:
    explicit QMDaemonNoticeSource(QMDaemonController& controller) : controller_(controller) {}
    bool showsOutdatedNotice() const override;
    std::optional<QMCLILinkStatus> cliLinkStatus() const override;
    bool stoppedUnexpectedly() const override;
    std::optional<std::string> lastError() const override;
    void restartDaemon() override;
    void relinkCLI() override;
    void relaunch() override;
    // The relaunch itself (it quits this process); none: the action does nothing.
    std::function<void()> onRelaunch;

private:
    QMDaemonController& controller_;
};

// The mail model as the catalogue reads it: why the catcher didn't start, and
// where it listens.
class QMMailNoticeSource : public QMNoticeMailSource {
public:
    explicit QMMailNoticeSource(const QMMailViewModel& mail) : mail_(mail) {}
    std::optional<std::string> startError() const override;
    std::optional<std::int64_t> requestedPort() const override;
    std::optional<std::int64_t> listeningPort() const override;

private:
    const QMMailViewModel& mail_;
};

class QMUpdaterNoticeSource : public QMNoticeUpdaterSource {
public:
    explicit QMUpdaterNoticeSource(QMUpdaterController& updater) : updater_(updater) {}
    bool updateAvailable() const override;
    std::optional<std::string> availableUpdateVersion() const override;
    void checkForUpdates() override;

private:
    QMUpdaterController& updater_;
};

class QMWhatsNewNoticeSource : public QMNoticeWhatsNewSource {
public:
    explicit QMWhatsNewNoticeSource(const KZWhatsNew& whatsNew) : whatsNew_(whatsNew) {}
    std::optional<std::string> pendingVersion() const override;
    std::optional<std::string> sinceVersion() const override;

private:
    const KZWhatsNew& whatsNew_;
};

class QMNoticeFeed : public QObject {
    Q_OBJECT
public:
    // Absent sources (none given) produce none of their notices.
    QMNoticeFeed(QMAppViewModel& appVM, QMNoticeCenter& center, QMDaemonController* daemon, QMMailViewModel* mail,
                 QMUpdaterController* updater, KZWhatsNew* whatsNew, QObject* parent = nullptr);
    ~QMNoticeFeed() override;
    // The window's part (locate panel, file manager); recomputes.
    void setShell(QMNoticeShell* shell);
    QMDaemonNoticeSource* daemonSource() const { return daemonSource_.get(); }

    const std::vector<QMNotice>& notices() const { return notices_; }
public Q_SLOTS:
    // Recomputes on the next turn of the event loop (several changes, one pass).
    void scheduleRefresh();

public:
    void refresh();

Q_SIGNALS:
    void noticesChanged();

private:
    QMAppViewModel& appVM_;
    QMNoticeCenter& center_;
    std::unique_ptr<QMDaemonNoticeSource> daemonSource_;
    std::unique_ptr<QMUpdaterNoticeSource> updaterSource_;
    std::unique_ptr<QMMailNoticeSource> mailSource_;
    QMNoticeShell* shell_ = nullptr;
    std::vector<QMNotice> notices_;
    bool refreshScheduled_ = false;
};
