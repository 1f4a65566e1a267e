#pragma once

// When to show the release notes. Each launch records the version that runs;
// after an update the notes of the new releases are pending until the
// developer has seen them. The state lives in three settings keys formed from
// a prefix: <prefix>lastLaunchedVersion, <prefix>whatsNewPendingVersion and
// <prefix>whatsNewSinceVersion.

#include "KZReleaseNotes.hpp"

#include "Core/QMPreferenceStore.hpp"

#include <QObject>
#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

class KZWhatsNew : public QObject {
    Q_OBJECT
    // Empty text while nothing is pending (the optional accessors say the same).
    Q_PROPERTY(QString pendingVersion READ pendingVersionText NOTIFY pendingVersionChanged)
    Q_PROPERTY(QString sinceVersion READ sinceVersionText NOTIFY sinceVersionChanged)

public:
    enum class Policy {
        everyRelease,     // every update brings its notes
        notableReleases,  // only updates that pass a release marked notable
    };

    KZWhatsNew(std::optional<KZReleaseNotes> notes, QString currentVersion, QMPreferenceStore& store,
               const QString& keyPrefix, Policy policy, QObject* parent = nullptr);

    static std::set<std::string> storageKeys(const QString& keyPrefix);

    // Records the launched version and decides whether notes are pending;
    // called once per launch. A launch without a recorded version is a fresh
    // install, unless `isExistingInstall` says an earlier launch happened
    // before versions were recorded: then the current release's notes are
    // pending. A downgrade clears what was pending. While notes from an
    // earlier update are still unseen, a further update extends them.
    void recordLaunch(bool isExistingInstall);

    // The developer has seen the pending notes.
    void markSeen();

    // The version whose notes wait to be seen, and the version after which
    // they start (none when the earlier version is unknown).
    std::optional<QString> pendingVersion() const { return pending_; }
    std::optional<QString> sinceVersion() const { return since_; }
    QString pendingVersionText() const { return pending_.value_or(QString()); }
    QString sinceVersionText() const { return since_.value_or(QString()); }

    const std::optional<KZReleaseNotes>& notes() const { return notes_; }
    const QString& currentVersion() const { return currentVersion_; }
    Policy policy() const { return policy_; }

    // What the window shows: the pending releases, else the current one.
    std::vector<KZRelease> releasesToShow() const;

signals:
    void pendingVersionChanged();
    void sinceVersionChanged();

private:
    void setPending(std::optional<QString> pending, std::optional<QString> since);
    std::optional<QString> stored(const std::string& key) const;
    void store(const std::string& key, const std::optional<QString>& value);

    std::optional<KZReleaseNotes> notes_;
    QString currentVersion_;
    QMPreferenceStore& store_;
    Policy policy_;
    std::string lastLaunchedKey_, pendingKey_, sinceKey_;
    std::optional<QString> pending_, since_;
};
