#pragma once

// The read-only "Redis" section of a project's overview: the linked Redis
// store's port, connection and status. It finds its record through the
// application state and hides itself while the project has none.

// Qt first: moc reads the standard headers after it.
#include <QGroupBox>

#include "Views/Overview/QMOverviewDatabaseSection.hpp"

class QMOverviewRedisSection : public QMOverviewDatabaseRecordSection {
    Q_OBJECT

public:
    QMOverviewRedisSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                           QMOverviewState& state, QWidget* parent = nullptr);
};
