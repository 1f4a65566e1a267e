#pragma once

// The "Project" section of a project's overview: name with the settings
// button, the favourite toggle, port, domain, the folder (with "Locate…" when
// it cannot be reached), and the build folder's size with the clean control.

#include <QGroupBox>
#include <QPointer>

#include "Models/QMProject.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QMAppViewModel;
class QMBuildFolderCleanMenu;
class QMOverviewState;
class QMServerViewModel;
class QMViewTask;

// "Build Folder": how much the project's `.build` takes (measured when it
// comes on screen and after every change of the server's status), and the
// clean control.
class QMBuildFolderRow : public QWidget {
    Q_OBJECT

public:
    QMBuildFolderRow(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                     QWidget* parent = nullptr);
    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes this.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

    // "<PROJECT UUID>|<server status>": a new measurement for each.
    QString measuringKey() const;
    const QMViewTask& measuring() const { return *measuring_; }

private:
    void follow();
    void refresh();

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    QLabel* usage_ = nullptr;
    QMBuildFolderCleanMenu* menu_ = nullptr;
    QMViewTask* measuring_ = nullptr;
};

class QMOverviewProjectInfoSection : public QGroupBox {
    Q_OBJECT

public:
    static constexpr const char* favoriteSubtitle =
        "Listed first in its sidebar group, and always shown in the menubar.";

    QMOverviewProjectInfoSection(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                                 QMOverviewState& state, QWidget* parent = nullptr);
    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes this.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

private:
    void rebuild();
    void makeRows();
    void refreshFavorite();

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    QMOverviewState& state_;
    QVBoxLayout* rows_ = nullptr;
    QCheckBox* favorite_ = nullptr;
    // The rows, made once but for the domain row and "Locate…".
    QLabel* name_ = nullptr;
    QLabel* port_ = nullptr;
    QLabel* path_ = nullptr;
    QWidget* portRow_ = nullptr;
    QWidget* domainRow_ = nullptr;
    QLabel* domain_ = nullptr;
    class QHBoxLayout* pathContent_ = nullptr;
    QPushButton* locate_ = nullptr;
    QMBuildFolderRow* buildFolder_ = nullptr;
};
