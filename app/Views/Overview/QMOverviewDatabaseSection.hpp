#pragma once

// The read-only "Database" section of a project's overview: which SQL database
// the project is linked to, where it listens, how to connect and whether it
// runs. The connection text shows the password masked; "Copy" puts the whole
// URL, password included, on the clipboard (it is never logged). The section
// finds its record through the application state and hides itself while the
// project has none.

// Qt first: moc reads the standard headers after it.
#include <QGroupBox>

#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"


#include <optional>

class QFormLayout;
class QMAppViewModel;
class QMOverviewState;
class QMServerViewModel;

// The rows both the "Database" and the "Redis" section show.
class QMOverviewDatabaseRecordSection : public QGroupBox {
    Q_OBJECT

public:
    void setProject(const QMProject& project);
    // The record shown; none while the project has no linked record.
    const std::optional<QMDatabase>& record() const { return record_; }
    bool hasRecord() const { return record_.has_value(); }

    // "PostgreSQL", "MySQL", "SQLite" or "Redis".
    static QString typeName(QMDatabaseType type);
    // "Stopped", "Starting", "Running", "Stopping", "Error".
    static QString statusName(QMDatabaseStatus status);
    static QColor statusColor(QMDatabaseStatus status, const QWidget* widget);

Q_SIGNALS:
    void hasRecordChanged(bool hasRecord);

protected:
    QMOverviewDatabaseRecordSection(const QString& title, bool redis, const QMProject& project, QMAppViewModel& appVM,
                                    QWidget* parent);
    void refresh();
    // Put into a form, the section shows only while it has a record.
    bool event(QEvent* event) override;

private:
    void rebuild();
    QWidget* connectionRow();

    bool redis_;
    QMProject project_;
    QMAppViewModel& appVM_;
    std::optional<QMDatabase> record_;
    QFormLayout* rows_ = nullptr;
    bool built_ = false;
};

class QMOverviewDatabaseSection : public QMOverviewDatabaseRecordSection {
    Q_OBJECT

public:
    QMOverviewDatabaseSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                              QMOverviewState& state, QWidget* parent = nullptr);
};
