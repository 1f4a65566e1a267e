#pragma once

// Confirms the removal of one or more projects. By default nothing on disk is
// deleted; two options drop the databases the projects are linked to (every
// store that would go is named, the Redis store included) and move the project
// folders to the Trash. Each request is a fresh sheet with both options off.

// Qt first: moc reads the standard headers after it.
#include <QDialog>

#include "Core/QMUUID.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"
#include "Views/Sidebar/QMSheet.hpp"

#include <QPointer>

#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QMAppViewModel;

// The request that presents the sheet; a new id for every request.
struct QMPendingRemoval {
    QMUUID id = QMUUID::random();
    std::vector<QMProject> projects;
};

class QMRemoveProjectSheet : public QMSheet {
    Q_OBJECT
public:
    QMRemoveProjectSheet(std::vector<QMProject> projects, QMAppViewModel& appVM, QWidget* parent = nullptr);

    // The stores "drop" removes, in request order: each project's linked
    // database, then its linked Redis store.
    static std::vector<std::pair<QMProject, QMDatabase>> droppableDatabases(const std::vector<QMProject>& projects,
                                                                            const QMAppViewModel& appVM);
    static QString title(const std::vector<QMProject>& projects);
    static QString description(std::size_t count);
    static QString dropTitle(std::size_t projects, const std::vector<std::pair<QMProject, QMDatabase>>& pairs);
    static QString databaseDetail(std::size_t projects, const std::vector<std::pair<QMProject, QMDatabase>>& pairs);
    static QString trashTitle(std::size_t projects);
    static QString folderDetail(const std::vector<QMProject>& projects);
    static QString removeTitle(std::size_t projects);

    QCheckBox* dropToggle() const { return drop_; }
    QCheckBox* trashToggle() const { return trash_; }
    void remove();

private:
    std::vector<QMProject> projects_;
    QPointer<QMAppViewModel> appVM_;
    QCheckBox* drop_ = nullptr;
    QCheckBox* trash_ = nullptr;
};
