#pragma once

// The sheet of "Export for a New Mac": says what the archive holds (and that
// it holds passwords and data), asks where to save it, shows each step while
// the export runs and the summary or the error at the end.

#include "Services/Async/QMTask.hpp"

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QMAppViewModel;

class QMMigrationExportSheet : public QDialog {
    Q_OBJECT

public:
    enum class Phase { ready, running, finished, failed };

    // Answers the file to write, given the suggested name; empty when cancelled.
    using Chooser = std::function<QString(const QString& suggestedName)>;

    QMMigrationExportSheet(QMAppViewModel* appVM, Chooser chooser, QWidget* parent = nullptr);

    Phase phase() const { return phase_; }
    // The progress text while running, the summary or the error afterwards.
    QString statusText() const;

    // Asks for the file, then exports.
    void chooseAndExport();
    // Exports to this file.
    void start(const std::filesystem::path& destination);

    // Shows a phase with its text without running anything (the gallery).
    void showPhase(Phase phase, const QString& text);

Q_SIGNALS:
    void finished(bool succeeded);

private:
    QMAppViewModel* appVM_;
    Chooser chooser_;
    Phase phase_ = Phase::ready;
    QLabel* status_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QMTask task_;
};
