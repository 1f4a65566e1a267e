/*
 * Keeps a message box in step with the update-all request held by the application's view model.
 * follow() reacts to the request by opening, refreshing or closing the box, while refresh()
 * rewrites its text whenever projects, update checks or a server change. Confirming starts the
 * update as a detached task, and the box's destruction clears the request.
 */
#include "Views/Window/QMUpdateAllConfirmation.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QMessageBox>
#include <QPushButton>

// Owned by the window, so it goes when the window does.
QMUpdateAllConfirmation::QMUpdateAllConfirmation(QWidget* window, QMAppViewModel& appVM)
    : QObject(window), window_(window), appVM_(&appVM) {
    setObjectName(QStringLiteral("updateAllConfirmation"));
    connect(&appVM, &QMAppViewModel::updateAllRequestChanged, this, &QMUpdateAllConfirmation::follow);
    for (auto signal : {&QMAppViewModel::projectsChanged, &QMAppViewModel::updateChecksChanged})
        connect(&appVM, signal, this, &QMUpdateAllConfirmation::refresh);
    // The request may have been set before the signal was connected, so the state is read once
    // here.
    follow();
}

QString QMUpdateAllConfirmation::title(std::size_t count) {
    return QStringLiteral("Update packages in %1 project%2?").arg(count).arg(count == 1 ? "" : "s");
}

QString QMUpdateAllConfirmation::list(const std::vector<std::string>& names) {
    QStringList parts;
    for (const auto& name : names) parts << QString::fromStdString(name);
    // Covers no names, which gives an empty text, and a single name, which is returned as it is.
    if (parts.size() <= 1) return parts.join(QString());
    if (parts.size() == 2) return parts[0] + QStringLiteral(" and ") + parts[1];
    // Three names a, b, c: "c" is taken off, "a, b" is joined, and ", and c" is added.
    const auto last = parts.takeLast();
    return parts.join(QStringLiteral(", ")) + QStringLiteral(", and ") + last;
}

QString QMUpdateAllConfirmation::message(const std::vector<std::string>& names) {
    return list(names) + QStringLiteral(".\n\nEach project\u2019s Package.resolved is saved first, so any of them can be "
                                        "reverted individually from its Overview. Updated projects rebuild on their next "
                                        "run.");
}

void QMUpdateAllConfirmation::follow() {
    if (!appVM_) return;
    if (!appVM_->updateAllRequest()) {
        if (dialog_) dialog_->close();
        return;
    }
    if (dialog_) {
        refresh();
        return;
    }
    auto* box = new QMessageBox(window_);
    box->setObjectName(QStringLiteral("updateAllDialog"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Question);
    updateAll_ = box->addButton(QStringLiteral("Update All"), QMessageBox::AcceptRole);
    cancel_ = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(updateAll_);
    box->setEscapeButton(cancel_);
    // Set before refresh() below, which does nothing while there is no dialog.
    dialog_ = box;
    connect(updateAll_, &QPushButton::clicked, this, [this] {
        if (!appVM_) return;
        // The update runs on after the dialog has closed.
        auto work = [](QPointer<QMAppViewModel> appVM) -> qm::async<void> {
            // The pointer is a parameter, not a capture, so the coroutine holds its own copy after
            // `work` has gone out of scope. It is tested again because the view model may be gone
            // by the time this runs.
            if (appVM) co_await appVM->updateAllProjects();
        };
        QMTask::spawn(work(appVM_)).detach();
    });
    // Any way the dialog closes clears the request.
    connect(box, &QObject::destroyed, this, [this] {
        // Cleared before the request, so that a follow() caused by that change finds no dialog to
        // close.
        dialog_ = nullptr;
        if (appVM_) appVM_->setUpdateAllRequest(false);
    });
    refresh();
    // open() returns at once and doesn't wait for an answer; the text is already filled in by
    // then.
    box->open();
}

// Names come from the projects that can be updated now, but servers are watched for all that have
// updates, so one left out while building can return. The unique connection matters because this
// runs repeatedly: without it, each run would add another call per change.
void QMUpdateAllConfirmation::refresh() {
    if (!dialog_ || !appVM_) return;
    const auto projects = appVM_->projectsUpdatable();
    std::vector<std::string> names;
    for (const auto& project : projects) names.push_back(project.name);
    // A server that starts or finishes building moves its project out of the
    // list or back in.
    for (const auto& project : appVM_->projectsWithUpdates())
        if (auto* model = appVM_->existingServerViewModel(project.id))
            connect(model, &QMServerViewModel::serverChanged, this, &QMUpdateAllConfirmation::refresh,
                    Qt::UniqueConnection);
    const auto heading = title(projects.size());
    dialog_->setWindowTitle(heading);
    dialog_->setText(heading);
    dialog_->setInformativeText(qm::outside::rich(message(names)));
}
