#pragma once

// The uninstall sheet: four choices (the .test routing, the certificate's
// trust, the command-line links with the daemon's login service, all data),
// the list of what the chosen steps remove on this machine, and after
// "Uninstall" one line per step with its outcome. The daemon is stopped
// first (through the hook the settings window passes), so that it neither
// holds the data folder nor is started again by its login service.

#include "Daemon/Launcher/QMUninstaller.hpp"
#include "Services/Async/QMTask.hpp"

#include <QDialog>

#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;

class QMUninstallSheet : public QDialog {
    Q_OBJECT

public:
    enum class Phase { choosing, running, finished };

    // `kit` runs the uninstaller; `stopServices` (optional) stops the owner
    // of the services (the daemon, or those this application runs) and then
    // calls its argument.
    QMUninstallSheet(std::optional<qm::Executor> kit, std::function<void(std::function<void()>)> stopServices,
                     QWidget* parent = nullptr);

    QMUninstaller::Options options() const;
    void setOptions(const QMUninstaller::Options& options);
    Phase phase() const { return phase_; }
    const std::vector<QMUninstaller::StepResult>& results() const { return results_; }
    QTreeWidget* list() const { return list_; }

    void startUninstall();
    // Shows results without running anything (the gallery).
    void showResults(const std::vector<QMUninstaller::StepResult>& results);

Q_SIGNALS:
    void finished();

protected:
    void done(int result) override;

private:
    void refreshList();
    void refreshKept();
    void run();

    std::optional<qm::Executor> kit_;
    std::function<void(std::function<void()>)> stopServices_;
    Phase phase_ = Phase::choosing;
    std::vector<QMUninstaller::StepResult> results_;
    QCheckBox* routing_ = nullptr;
    QCheckBox* certificate_ = nullptr;
    QCheckBox* cli_ = nullptr;
    QCheckBox* data_ = nullptr;
    QLabel* caption_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QLabel* kept_ = nullptr;
    QPushButton* uninstallButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QMTask task_;
};
