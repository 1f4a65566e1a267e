/*
 * Runs the migration export from a dialog: chooseAndExport gets a file name, start launches the
 * export as a coroutine, and showPhase puts each step on screen. All of them go through phase_,
 * which also keeps a second export from starting while one runs. The coroutine reaches the sheet
 * only through a QPointer, since the sheet may be gone before the export ends.
 */
#include "Views/Maintenance/QMMigrationExportSheet.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "ViewModels/Migration/QMMigrationService.hpp"
#include "Views/Maintenance/QMSheetFrame.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QPointer>
#include <QVBoxLayout>

QMMigrationExportSheet::QMMigrationExportSheet(QMAppViewModel* appVM, Chooser chooser, QWidget* parent)
    : QDialog(parent), appVM_(appVM), chooser_(std::move(chooser)) {
    auto frame = QMSheetFrame::begin(this, QStringLiteral("migrationExportSheet"), QStringLiteral("Export for a New Machine"));
    auto* layout = frame.layout;
    auto* about = new QLabel(
        QStringLiteral("Writes your projects, databases with their data, sidebar and preferences into one archive. "
                       "Import it with Quillmere on the other machine; project folders are found there by their "
                       "paths."),
        this);
    about->setObjectName(QStringLiteral("exportAbout"));
    about->setWordWrap(true);
    layout->addWidget(about);
    auto* warning = new QLabel(
        QStringLiteral("The archive holds database passwords and data, and your projects\u2019 environment values. "
                       "Keep it private and delete it once it has been imported."),
        this);
    warning->setObjectName(QStringLiteral("exportWarning"));
    warning->setWordWrap(true);
    warning->setStyleSheet(QStringLiteral("QLabel { font-weight: 600; }"));
    layout->addWidget(warning);
    status_ = qm::outside::label(this);
    status_->setObjectName(QStringLiteral("exportStatus"));
    status_->setWordWrap(true);
    // Selectable text lets the user copy an error message.
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_->hide();
    layout->addWidget(status_);
    bar_ = new QProgressBar(this);
    // A range of 0 to 0 makes the bar a busy indicator, as the steps arrive as text without a
    // percentage.
    bar_->setRange(0, 0);
    bar_->hide();
    layout->addWidget(bar_);
    layout->addStretch(1);
    QMSheetFrame::finish(this, frame, QStringLiteral("exportClose"), QStringLiteral("Export\u2026"),
                         QStringLiteral("exportStart"));
    closeButton_ = frame.close;
    exportButton_ = frame.action;
    connect(exportButton_, &QPushButton::clicked, this, &QMMigrationExportSheet::chooseAndExport);
    resize(520, 260);
}

QString QMMigrationExportSheet::statusText() const { return status_->text(); }

// Sets every widget that depends on the phase, so callers need no other update. Running shows the
// bar and a disabled "Cancel"; finished and failed show an enabled "Done", and neither offers the
// export button again.
void QMMigrationExportSheet::showPhase(Phase phase, const QString& text) {
    phase_ = phase;
    status_->setText(text);
    status_->setVisible(!text.isEmpty());
    bar_->setVisible(phase == Phase::running);
    exportButton_->setVisible(phase == Phase::ready);
    closeButton_->setEnabled(phase != Phase::running);
    closeButton_->setText(phase == Phase::ready || phase == Phase::running ? QStringLiteral("Cancel")
                                                                           : QStringLiteral("Done"));
}

void QMMigrationExportSheet::chooseAndExport() {
    // Calling an empty std::function would throw, so without a chooser the button does nothing.
    if (phase_ == Phase::running || !chooser_) return;
    const QString file = chooser_(QString::fromStdString(QMMigrationService::suggestedFileName()));
    if (file.isEmpty()) return;
    start(file.toStdString());
}

void QMMigrationExportSheet::start(const std::filesystem::path& destination) {
    // Checked here as well, because start can be called directly with a path.
    if (phase_ == Phase::running) return;
    // The phase changes before the task is spawned, so a second call already finds the sheet
    // running.
    showPhase(Phase::running, QStringLiteral("Preparing\u2026"));
    QPointer<QMMigrationExportSheet> self(this);
    // Everything is passed by value and nothing captured: the lambda and the caller's path may be
    // gone while the coroutine still runs.
    auto work = [](QPointer<QMMigrationExportSheet> self, QMAppViewModel* appVM,
                   std::filesystem::path destination) -> qm::async<void> {
        QMMigrationService::Progress progress = [self](const std::string& text) {
            if (self) self->showPhase(Phase::running, QString::fromStdString(text));
        };
        try {
            auto exporting = QMMigrationService::exportArchive(destination, appVM, progress);
            auto summary = co_await std::move(exporting);
            if (!self) co_return;
            self->showPhase(Phase::finished, QString::fromStdString(summary.message()));
            // Sent after showPhase, so a listener already sees the final phase and text. This is
            // the sheet's own finished(bool), not the finished(int) that QDialog sends on closing.
            Q_EMIT self->finished(true);
        } catch (const std::exception& error) {
            // A cancellation is passed on to the task instead of being shown as a failed export.
            if (qm::gui::isCancellation(std::current_exception())) throw;
            if (!self) co_return;
            self->showPhase(Phase::failed, QString::fromUtf8(error.what()));
            Q_EMIT self->finished(false);
        }
    };
    task_ = QMTask::spawn(work(self, appVM_, destination));
}
