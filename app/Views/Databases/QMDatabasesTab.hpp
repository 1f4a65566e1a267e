#pragma once

// The Databases tab of a project's detail: the project's linked database and
// Redis store as database rows, provisioning a new database for the
// project, linking one of the databases that exist, creating one on its own,
// and the way to the services page where every database is managed. It
// keeps no data of its own: the links live in the project record, the
// records in the application state.

#include <QWidget>

#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"

#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QMAppViewModel;

#include "Views/Databases/QMNewDatabaseSheet.hpp"
class QMServerViewModel;

class QMDatabasesTab : public QWidget {
    Q_OBJECT

public:
    QMDatabasesTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                   QWidget* parent = nullptr);

    void setProject(const QMProject& project);
    const QMProject& project() const { return project_; }

    // The records of the application state, in order, that the project links
    // neither as its database nor as its Redis store.
    std::vector<QMDatabase> unlinkedDatabases() const;
    // "1 other database", "2 other databases".
    static QString otherDatabasesTitle(std::size_t count);

    // Presents a fresh new-database sheet; the request's flag says whether
    // the new database is to be linked to the project.
    void requestNewDatabase(bool linksToProject);
    // The sheet of the current request, while it is shown.
    QMNewDatabaseSheet* newDatabaseSheet() const { return newDatabase_.data(); }

private:
    void build();
    void rebuild();
    void link(const QMDatabase& database);
    QMenu* linkMenu(QWidget* parent, const QString& objectName);
    std::string layoutKey() const;

    QMProject project_;
    QMAppViewModel& appVM_;
    QPointer<QMNewDatabaseSheet> newDatabase_;
    std::string shownKey_;

    QToolButton* newDatabaseButton_ = nullptr;
    QVBoxLayout* projectSection_ = nullptr;
    QGroupBox* othersBox_ = nullptr;
    QVBoxLayout* othersSection_ = nullptr;
};
