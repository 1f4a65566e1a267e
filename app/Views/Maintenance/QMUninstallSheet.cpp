/*
 * Lets the user choose what to uninstall, lists what that would remove, runs it and shows how each
 * step ended. While choosing, a ticked or cleared box leads to refreshList, which rebuilds the
 * list from options(). startUninstall locks the sheet, has the services stopped if it was given a
 * way to do so, and goes on to run(), which ends in showResults and the finished signal. phase_
 * moves from choosing to running to finished; the list is rebuilt only in the first, and the sheet
 * can't be closed in the second.
 */
#include "Views/Maintenance/QMUninstallSheet.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Support/QMSettingsSuite.hpp"
#include "ViewModels/Maintenance/QMUninstallRun.hpp"
#include "Views/Maintenance/QMSheetFrame.hpp"

#include <QCheckBox>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

QMUninstallSheet::QMUninstallSheet(std::optional<qm::Executor> kit,
                                   std::function<void(std::function<void()>)> stopServices, QWidget* parent)
    : QDialog(parent), kit_(std::move(kit)), stopServices_(std::move(stopServices)) {
    auto frame = QMSheetFrame::begin(this, QStringLiteral("uninstallSheet"), QStringLiteral("Uninstall Quillmere"));
    auto* layout = frame.layout;
    auto* about = new QLabel(QStringLiteral("Removes what Quillmere set up on this machine. Your project folders are "
                                            "never touched. The program itself is removed with your package manager."),
                             this);
    about->setWordWrap(true);
    layout->addWidget(about);
    auto makeBox = [this, layout](const QString& text, const char* name) {
        auto* box = new QCheckBox(text, this);
        box->setObjectName(QString::fromUtf8(name));
        // Ticked before toggled is connected: refreshList would otherwise run here, while the list
        // it fills hasn't been made yet.
        box->setChecked(true);
        layout->addWidget(box);
        connect(box, &QCheckBox::toggled, this, &QMUninstallSheet::refreshList);
        return box;
    };
    // The labels come from the uninstaller's own step names, which run() also uses for the steps
    // it reports as failed.
    routing_ = makeBox(QString::fromUtf8(QMUninstaller::routingStep.data(), QMUninstaller::routingStep.size()),
                       "uninstallRouting");
    certificate_ = makeBox(
        QString::fromUtf8(QMUninstaller::certificateStep.data(), QMUninstaller::certificateStep.size()),
        "uninstallCertificate");
    cli_ = makeBox(QString::fromUtf8(QMUninstaller::cliStep.data(), QMUninstaller::cliStep.size()), "uninstallCLI");
    data_ = makeBox(QString::fromUtf8(QMUninstaller::dataStep.data(), QMUninstaller::dataStep.size()),
                    "uninstallData");
    caption_ = new QLabel(QStringLiteral("Will be removed:"), this);
    caption_->setObjectName(QStringLiteral("uninstallCaption"));
    layout->addWidget(caption_);
    list_ = QMSheetFrame::wrappingList(this, QStringLiteral("uninstallList"),
                                       {QStringLiteral("Step"), QStringLiteral("What")});
    list_->setRootIsDecorated(false);
    layout->addWidget(list_, 1);
    // The settings stay, and the sheet says so: Quillmere writes them for as
    // long as it runs, so a folder removed now would soon be back.
    kept_ = qm::outside::label(this);
    kept_->setObjectName(QStringLiteral("uninstallKept"));
    kept_->setWordWrap(true);
    layout->addWidget(kept_);
    QMSheetFrame::finish(this, frame, QStringLiteral("uninstallClose"), QStringLiteral("Uninstall"),
                         QStringLiteral("uninstallStart"));
    closeButton_ = frame.close;
    uninstallButton_ = frame.action;
    // Takes back the default that finish() gives the action button.
    uninstallButton_->setDefault(false);
    connect(uninstallButton_, &QPushButton::clicked, this, &QMUninstallSheet::startUninstall);
    refreshList();
    resize(640, 440);
}

QMUninstaller::Options QMUninstallSheet::options() const {
    // The values are matched by position, so their order must stay that of the fields: routing,
    // certificate, CLI, data. setOptions shows the same pairs by name.
    return {routing_->isChecked(), certificate_->isChecked(), cli_->isChecked(), data_->isChecked()};
}

void QMUninstallSheet::setOptions(const QMUninstaller::Options& options) {
    routing_->setChecked(options.disableRouting);
    certificate_->setChecked(options.removeCertificate);
    cli_->setChecked(options.removeCLI);
    data_->setChecked(options.deleteData);
    // A box that changes refreshes the list through toggled; this call does so when no box
    // changed.
    refreshList();
}

void QMUninstallSheet::refreshList() {
    // Once the uninstall has started, the list belongs to the results, and a late change mustn't
    // replace them.
    if (phase_ != Phase::choosing) return;
    list_->clear();
    for (const auto& item : QMUninstallRun::items(options())) {
        // An item with a path reads "what: path", one without it just "what".
        const QString what = item.path ? QString::fromStdString(item.what) + QStringLiteral(": ") +
                                             QString::fromStdString(item.path->string())
                                       : QString::fromStdString(item.what);
        auto* row = new QTreeWidgetItem(list_, {QString::fromStdString(item.step), what});
        row->setToolTip(1, qm::outside::rich(what));
    }
    const auto chosen = options();
    // With no step chosen there is nothing to start, so the button is off until a box is ticked.
    uninstallButton_->setEnabled(chosen.disableRouting || chosen.removeCertificate || chosen.removeCLI ||
                                 chosen.deleteData);
    refreshKept();
}

// Looks at the disk on each call, so showResults calls it again after the steps have run.
void QMUninstallSheet::refreshKept() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto settings = QMSettingsSuite::settingsFolder();
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present. With the error_code, a failed lookup doesn't throw.
    const bool present = fs::exists(fs::symlink_status(settings, ec));
    kept_->setVisible(present);
    if (!present) return;
    kept_->setText(QStringLiteral("Stays: your settings in ") + QString::fromStdString(settings.string()) +
                   QStringLiteral(". Quillmere keeps them while it runs; delete that folder after quitting to remove "
                                  "them too."));
}

void QMUninstallSheet::done(int result) {
    // Unlike the import sheet, this one has no cancel: Escape and the window's close are ignored
    // until the results are in.
    if (phase_ == Phase::running) return;
    QDialog::done(result);
}

void QMUninstallSheet::showResults(const std::vector<QMUninstaller::StepResult>& results) {
    results_ = results;
    // From here on done() lets the sheet close, and refreshList leaves the list alone.
    phase_ = Phase::finished;
    caption_->setText(results.empty() ? QStringLiteral("Nothing was chosen.") : QStringLiteral("Done:"));
    list_->clear();
    list_->setHeaderLabels({QStringLiteral("Step"), QStringLiteral("Outcome")});
    for (const auto& result : results) {
        // A failed step without a detail reads just "Failed: ".
        const QString outcome = result.succeeded
                                    ? QStringLiteral("Done")
                                    : QStringLiteral("Failed: ") + QString::fromStdString(result.detail.value_or(""));
        auto* row = new QTreeWidgetItem(list_, {QString::fromStdString(result.step), outcome});
        row->setToolTip(1, qm::outside::rich(outcome));
        if (!result.succeeded) row->setForeground(1, QColor(0xb3, 0x26, 0x1e));
    }
    for (auto* box : {routing_, certificate_, cli_, data_}) box->setEnabled(false);
    uninstallButton_->hide();
    refreshKept();
    closeButton_->setEnabled(true);
    closeButton_->setText(QStringLiteral("Done"));
}

void QMUninstallSheet::startUninstall() {
    if (phase_ != Phase::choosing) return;
    phase_ = Phase::running;
    caption_->setText(QStringLiteral("Uninstalling\u2026"));
    uninstallButton_->setEnabled(false);
    closeButton_->setEnabled(false);
    for (auto* box : {routing_, certificate_, cli_, data_}) box->setEnabled(false);
    // Without a stop function the steps start at once. With one, they wait until it calls back,
    // and the QPointer covers a sheet destroyed in the meantime.
    if (!stopServices_) {
        run();
        return;
    }
    QPointer<QMUninstallSheet> self(this);
    stopServices_([self] {
        if (self) self->run();
    });
}

void QMUninstallSheet::run() {
    const auto chosen = options();
    // Without an executor no step is tried, and the chosen ones are listed as failed. With routing
    // and data ticked that gives two failed rows; with nothing ticked the results are empty and
    // the caption says so.
    if (!kit_) {
        std::vector<QMUninstaller::StepResult> failed;
        for (const auto& [on, step] : {std::pair{chosen.disableRouting, QMUninstaller::routingStep},
                                       std::pair{chosen.removeCertificate, QMUninstaller::certificateStep},
                                       std::pair{chosen.removeCLI, QMUninstaller::cliStep},
                                       std::pair{chosen.deleteData, QMUninstaller::dataStep}})
            if (on) failed.push_back({std::string(step), false, "Quillmere’s services haven’t started yet."});
        showResults(failed);
        Q_EMIT finished();
        return;
    }
    // The options and the executor are passed by value into the coroutine's frame, so the steps
    // don't depend on the sheet still being there.
    auto work = [](QPointer<QMUninstallSheet> self, QMUninstaller::Options options,
                   qm::Executor kit) -> qm::async<void> {
        auto running = QMUninstallRun::run(options, kit);
        auto results = co_await std::move(running);
        // The uninstall has run by now; only showing the results needs the sheet.
        if (!self) co_return;
        // Comes before the signal, so a receiver finds a sheet that can already be closed.
        self->showResults(results);
        Q_EMIT self->finished();
    };
    task_ = QMTask::spawn(work(QPointer<QMUninstallSheet>(this), chosen, *kit_));
}
