#pragma once

// The first row of a project's "Server" section: the server's state in words
// and the actions that make sense in it: Start for a stopped or failed server,
// Stop beside the progress while it builds, and Open, Stop and Restart while it
// runs. Everything it shows comes from the server model and the application
// state; every action goes to the server model.

#include <QPointer>
#include <QWidget>

#include "Models/QMProject.hpp"
#include "Services/Launchers/QMWorkspace.hpp"

class QLabel;
class QPushButton;
class QTimer;
class QToolButton;
class QMAppViewModel;
class QMServerViewModel;
class QMStatusDot;

class QMServerControls : public QWidget {
    Q_OBJECT

public:
    QMServerControls(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                     QWidget* parent = nullptr);

    void setProject(const QMProject& project);
    // Another project, with its server model: the one before no longer changes these controls.
    void rebind(const QMProject& project, QMServerViewModel& serverVM);

    // What the Open link starts (the desktop's browser by default).
    QMProjectLaunchers launchers = QMProjectLaunchers::desktop();

    QString statusLabel() const;
    // "12:05", "1:02:03": the time since `start` as a timer shows it.
    static QString elapsed(std::chrono::seconds since);

    void start();
    void stop();
    void restart();
    void openInBrowser();

private:
    void follow();
    void refresh();
    void refreshTimer();
    std::optional<QUrl> projectURL() const;

    QMProject project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    QMStatusDot* dot_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* timer_ = nullptr;
    QTimer* ticker_ = nullptr;
    QWidget* spinner_ = nullptr;
    QToolButton* open_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* restart_ = nullptr;
};
