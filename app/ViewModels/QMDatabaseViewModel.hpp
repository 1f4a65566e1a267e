#pragma once

// The application's database model. This part holds what the application state
// needs of it: making sure a database runs before a project's server starts.

#include "Core/Async.hpp"
#include "Models/QMDatabase.hpp"

#include <QObject>

class QMAppViewModel;

class QMDatabaseViewModel : public QObject {
    Q_OBJECT

public:
    explicit QMDatabaseViewModel(QObject* parent = nullptr) : QObject(parent) {}

    // Makes sure a database runs; never throws. SQLite needs nothing; otherwise,
    // unless the state's copy of the record runs already, the owner of the
    // services is asked to start it (a failed start shows on the record).
    qm::async<void> ensureDatabaseRunning(QMDatabase database, QMAppViewModel* state);
};
