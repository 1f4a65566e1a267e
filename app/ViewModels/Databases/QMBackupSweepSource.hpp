#pragma once

// What the backups page needs of the application's backup scheduler: whether
// and how far a sweep over every database runs, the schedule's last and next
// run, and starting a sweep. The scheduler implements it (or an adapter over
// it does); the page only reads it and listens to `sweepChanged`.

#include "Core/Async.hpp"
#include "Core/QMDate.hpp"
#include "Models/QMSweepProgress.hpp"

#include <QObject>

#include <optional>

class QMAppViewModel;

class QMBackupSweepSource : public QObject {
    Q_OBJECT
public:
    struct Counts {
        int succeeded = 0;
        int failed = 0;
        bool operator==(const Counts&) const = default;
    };

    using QObject::QObject;

    virtual bool isBackingUp() const = 0;
    virtual std::optional<QMSweepProgress> progress() const = 0;
    virtual std::optional<QMDate> sweepStartedAt() const = 0;
    // The later of the last sweep of this run and the stored last run.
    virtual std::optional<QMDate> lastRun() const = 0;
    virtual QMDate nextRun() const = 0;
    // Backs up every database that can be dumped; none when a sweep runs already.
    virtual qm::async<std::optional<Counts>> backupAll(QMAppViewModel* state) = 0;

Q_SIGNALS:
    // Any of the values above changed.
    void sweepChanged();
};
