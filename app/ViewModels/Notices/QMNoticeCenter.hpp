#pragma once

// The one object that knows which notices the developer dismissed and that
// computes the current notice list. Attention notices are snoozed until the
// application next starts; informational ones are silenced for good and kept
// under the settings key qm.silencedNotices (an array of ids, sorted). It also
// carries the request for the Settings window to open on a given tab.

#include "Core/QMPreferenceStore.hpp"
#include "Models/Notices/QMNotice.hpp"
#include "Models/QMSettingsTab.hpp"
#include "ViewModels/Notices/QMNoticeSources.hpp"

#include <QObject>

#include <optional>
#include <set>
#include <string>
#include <vector>

class QMAppViewModel;

using QMNoticeIDSet = std::set<std::string>;
using QMOptionalSettingsTab = std::optional<QMSettingsTab>;

class QMNoticeCenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QMNoticeIDSet snoozed READ snoozed NOTIFY snoozedChanged)
    Q_PROPERTY(QMNoticeIDSet silenced READ silenced NOTIFY silencedChanged)
    Q_PROPERTY(QMOptionalSettingsTab requestedSettingsTab READ requestedSettingsTab WRITE setRequestedSettingsTab
                   NOTIFY requestedSettingsTabChanged)

public:
    static constexpr const char* silencedKey = "qm.silencedNotices";

    QMNoticeCenter(QMPreferenceStore& defaults, QMNoticeWhatsNewSource* whatsNew = nullptr, QObject* parent = nullptr);

    const QMNoticeIDSet& snoozed() const { return snoozed_; }
    const QMNoticeIDSet& silenced() const { return silenced_; }
    const QMOptionalSettingsTab& requestedSettingsTab() const { return requestedSettingsTab_; }
    void setRequestedSettingsTab(QMOptionalSettingsTab tab);
    QMPreferenceStore& defaults() const { return defaults_; }
    QMNoticeWhatsNewSource* whatsNew() const { return whatsNew_; }

    bool isDismissed(const QMNotice& notice) const;
    void dismiss(const QMNotice& notice);
    void resetDismissals();
    QMNotice::Action openSettings(QMSettingsTab tab);

    // Every notice that applies now, dismissed ones dropped, in display order.
    // Absent sources produce none of their notices.
    std::vector<QMNotice> notices(QMAppViewModel& appVM, QMNoticeDaemonSource* daemon, QMNoticeMailSource* mail,
                                  QMNoticeUpdaterSource* updater, QMNoticeShell* shell = nullptr);
    // The progress notice of a running update of all projects.
    static QMNotice bulkUpdateNotice(QMAppViewModel& appVM, QMNoticeShell* shell = nullptr);

Q_SIGNALS:
    void snoozedChanged();
    void silencedChanged();
    void requestedSettingsTabChanged();

private:
    void dismissOne(const QMNotice& notice);

    QMPreferenceStore& defaults_;
    QMNoticeWhatsNewSource* whatsNew_;
    QMNoticeIDSet snoozed_;
    QMNoticeIDSet silenced_;
    QMOptionalSettingsTab requestedSettingsTab_;
};
