/*
 * Shows a published project's address and deploy buttons, or the offer to publish, with the .zip
 * export below. Work in the background leaves the widgets alone: the site lookup, the marker read
 * and the export put their outcome into the shared QMOverviewState, whose change signals call
 * rebuild, and that makes the column from the state. The lookup and the marker read start only
 * while the section is shown, each again when its key changes. Late answers are kept out in three
 * ways: the lookup's task is replaced, marker reads carry a run number, and an export remembers
 * the state's generation.
 */
#include "Views/Overview/QMOverviewPublishSection.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Core/QMUUID.hpp"
#include "Models/Text/QMDateTexts.hpp"
#include "QMHostingEndpoints.hpp"
#include "Services/Hosting/Publish/QMPlatformMarker.hpp"
#include "Services/Hosting/Publish/QMPublishedSite.hpp"
#include "Services/Projects/Scaffold/QMProjectPackager.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Publish/QMPublishSheet.hpp"
#include "Views/Widgets/QMFormRows.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QProgressBar>
#include <QCoreApplication>
#include <QFileDialog>
#include <QHideEvent>
#include <QShowEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

QIcon symbolIcon(const QString& name, const QColor& tint, const QWidget* widget) {
    return QIcon(qm::symbols::pixmap(name, tint, 16, widget->devicePixelRatioF()));
}

// One reader for all sections, made at the first call. It is a function so that setMarkerReader
// can assign through the reference.
QMOverviewPublishSection::MarkerReader& markerReader() {
    static QMOverviewPublishSection::MarkerReader reader = &QMPlatformMarker::read;
    return reader;
}

}  // namespace

QMOverviewPublishSection::QMOverviewPublishSection(const QMProject& project, QMAppViewModel& appVM,
                                                   QMServerViewModel&, QMOverviewState& state, QWidget* parent)
    : QGroupBox(QStringLiteral("Publish"), parent), project_(project), appVM_(appVM), state_(state) {
    setObjectName(QStringLiteral("publishSection"));
    column_ = new QVBoxLayout(this);
    column_->setSpacing(8);
    // Each of these four changes alone leads to a rebuild, so the code that sets the state need
    // not know about the widgets.
    connect(&state_, &QMOverviewState::publishedSiteChanged, this, &QMOverviewPublishSection::rebuild);
    connect(&state_, &QMOverviewState::platformMarkerChanged, this, &QMOverviewPublishSection::rebuild);
    connect(&state_, &QMOverviewState::exportingChanged, this, &QMOverviewPublishSection::rebuild);
    connect(&state_, &QMOverviewState::exportErrorChanged, this, &QMOverviewPublishSection::rebuild);
    // Whether there is an API key is part of the lookup's key, so gaining or losing one starts a
    // new lookup. The marker read is left alone, as its path has not changed.
    connect(&QMHostingViewEnvironment::current().theAccount(), &QMNimbrostAccount::apiKeyChanged, this,
            [this] { restartTasks(false); });
    rebuild();
}

void QMOverviewPublishSection::setMarkerReader(MarkerReader reader) {
    // An empty reader brings back QMPlatformMarker::read. A read already under way keeps the copy
    // it started with.
    markerReader() = reader ? std::move(reader) : MarkerReader(&QMPlatformMarker::read);
}

void QMOverviewPublishSection::setProject(const QMProject& project) {
    // An export chosen for one project is not made of another.
    if (project.id != project_.id && exportPanel_) exportPanel_->close();
    // The answer of a read in the old folder must not land on the new project. Forgetting it also
    // empties markerKey_, so restartTasks reads the new folder if the section is shown; if hidden,
    // the next showEvent does.
    if (project.id != project_.id || project.path != project_.path) forgetMarkerRead();
    project_ = project;
    // Before rebuild, because a new lookup first clears the site that was found for the previous
    // project.
    restartTasks(false);
    rebuild();
}

// An empty subdomain counts as unpublished, just like none.
bool QMOverviewPublishSection::isPublished() const {
    return project_.publishedSubdomain && !project_.publishedSubdomain->empty();
}

// ---- Tasks while shown

std::string QMOverviewPublishSection::publishedSiteKey() const {
    // Whole seconds, and 0 for a project without a deployment. "blog" deployed at 1700000000.9
    // with an API key set gives "blog|1700000000|false"; without either it gives "blog|0|true". A
    // new deployment changes the key and so brings a new lookup.
    const auto deployed =
        project_.lastDeployedAt ? static_cast<long long>(std::floor(qm::date::secondsSince1970(*project_.lastDeployedAt))) : 0;
    // Only whether the API key is empty goes in, so the secret itself is not kept in siteKey_.
    const bool keyEmpty = QMHostingViewEnvironment::current().theAccount().apiKey().empty();
    return project_.publishedSubdomain.value_or("") + "|" + std::to_string(deployed) + "|" +
           (keyEmpty ? "true" : "false");
}

void QMOverviewPublishSection::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    // A window brought back from being minimised sends a show event too. shown_ is still true
    // then, and the tasks are not started a second time.
    if (shown_) return;
    shown_ = true;
    restartTasks(true);
}

void QMOverviewPublishSection::hideEvent(QHideEvent* event) {
    QGroupBox::hideEvent(event);
    // A spontaneous hide comes from the window system, as when the window is minimised. The
    // section still counts as shown, so its tasks go on.
    if (event->spontaneous()) return;
    shown_ = false;
    // siteKey_ may keep its old value, as the next showEvent forces both tasks whatever their keys
    // say.
    siteTask_.cancel();
    forgetMarkerRead();
}

// With force both tasks start; without it each starts only when its own key has changed. While the
// section is hidden nothing starts and the keys stay as they are.
void QMOverviewPublishSection::restartTasks(bool force) {
    if (!shown_) return;
    if (const auto key = publishedSiteKey(); force || key != siteKey_) {
        siteKey_ = key;
        startPublishedSiteLookup();
    }
    if (force || project_.path != markerKey_) {
        markerKey_ = project_.path;
        startMarkerRead();
    }
}

void QMOverviewPublishSection::startPublishedSiteLookup() {
    // Cleared first, so that the form shows the project's own record and not an older answer while
    // the lookup runs.
    state_.setPublishedSite(std::nullopt);
    const auto& environment = QMHostingViewEnvironment::current();
    const std::string key = environment.theAccount().apiKey();
    const std::string subdomain = project_.publishedSubdomain.value_or("");
    if (subdomain.empty() || key.empty()) {
        // With no subdomain or no API key there is nothing to ask for. The empty task takes the
        // place of a lookup that may still be running for the project before.
        siteTask_ = {};
        return;
    }
    QPointer<QMOverviewState> state(&state_);
    // The lambda takes parameters and captures nothing on purpose: a coroutine copies its
    // parameters into its own frame, but captures live in the lambda object, a local that is gone
    // when the coroutine resumes after co_await.
    auto lookup = [](QPointer<QMOverviewState> state, std::string subdomain, QMHostingClient client) -> qm::async<void> {
        auto checking = QMPublishedSite::check(std::move(subdomain), std::move(client));
        QMPublishedSite site = co_await std::move(checking);
        // The state may have been destroyed during the wait, which empties the QPointer.
        if (state) state->setPublishedSite(std::move(site));
    };
    // Replacing the task cancels an older lookup, whose answer is then dropped.
    siteTask_ = QMTask::spawn(lookup(state, subdomain, environment.client(key)));
}

void QMOverviewPublishSection::forgetMarkerRead() {
    // A read started as run 4 finds the counter at 5 when its answer arrives, and the answer is
    // dropped. The thread itself cannot be stopped, so it is left to finish.
    ++markerRun_;
    // Read again when shown.
    markerKey_.clear();
}

void QMOverviewPublishSection::startMarkerRead() {
    const std::uint64_t run = ++markerRun_;
    QPointer<QMOverviewPublishSection> self(this);
    // Read off the GUI thread; only the value comes back.
    std::thread([self, run, folder = project_.path, read = markerReader()] {
        auto marker = read(folder);
        auto* app = QCoreApplication::instance();
        if (!app) return;
        // Queued to the application object, so the inner function runs on the GUI thread. self is
        // looked at only there, where the section is also destroyed; testing it in the worker
        // could be outdated a moment later.
        QMetaObject::invokeMethod(
            app,
            [self, run, marker = std::move(marker)] {
                if (self && self->markerRun_ == run) self->state_.setPlatformMarker(marker);
            },
            Qt::QueuedConnection);
    }).detach();
}

// ---- Content

void QMOverviewPublishSection::rebuild() {
    // An unpublished project's rows show only the state below, and their
    // buttons act on the project shown when clicked: another unpublished
    // project in the same state keeps them.
    QString shows;
    // A published project leaves shows empty and is thus rebuilt each time. For an unpublished one
    // the plus sign tells a message that is there but empty from none at all: an export without
    // marker or error gives "unpublished||exporting|".
    if (!isPublished()) {
        const auto& marker = state_.platformMarker();
        const auto& error = state_.exportError();
        // One arg call with three values fills the places in a single pass, so a "%2" inside an
        // error message stays text.
        shows = QStringLiteral("unpublished|%1|%2|%3")
                    .arg(marker ? QStringLiteral("+") + QString::fromStdString(marker->publishBlockedMessage()) : QString(),
                         state_.exporting() ? QStringLiteral("exporting") : QString(),
                         error ? QStringLiteral("+") + *error : QString());
    }
    if (!shows.isEmpty() && shows == madeFor_) return;
    // For a published project this stores an empty string, so the first unpublished state after it
    // differs and the rows are made again.
    madeFor_ = shows;
    qm::formRows::clear(column_);
    if (isPublished())
        addPublishedForm();
    else
        addUnpublishedForm();
    const QFont caption = qm::hostingStyle::caption(font());
    // The message stands under either form and gives the reason why the publish buttons above it
    // are disabled. The export below stays available.
    if (const auto& marker = state_.platformMarker()) {
        auto* blocked = qm::hostingStyle::label(QString::fromStdString(marker->publishBlockedMessage()), caption,
                                                qm::hostingStyle::secondary(this), nullptr, this);
        blocked->setObjectName(QStringLiteral("platformMarkerMessage"));
        column_->addWidget(blocked);
    }
    addExportButton();
    if (const auto& error = state_.exportError()) {
        auto* text = qm::hostingStyle::label(*error, caption, qm::hostingStyle::orange(), nullptr, this);
        text->setObjectName(QStringLiteral("exportError"));
        column_->addWidget(text);
    }
}

void QMOverviewPublishSection::requestPublish(bool deployLatestCommit) {
    const auto& site = state_.publishedSite();
    if (deployLatestCommit) {
        const std::string subdomain = project_.publishedSubdomain.value_or("");
        // Put together in the same way as in addPublishedForm, so that the sheet gets the
        // repository the form is showing.
        auto shown = (site ? *site : QMPublishedSite::fallback(subdomain, project_.lastDeployedAt))
                         .filling(subdomain, project_.lastDeployedAt);
        // The state can have changed since the button was made; without a linked repository there
        // is no commit to deploy and no sheet opens.
        if (!shown.git) return;
        state_.setPublishSheetMode(QMPublishSheet::Mode::deployLatestCommit(*shown.git));
    } else {
        state_.setPublishSheetMode(QMPublishSheet::Mode::publish());
    }
    // Last, so that the mode is already set when the sheet is asked for.
    state_.setShowPublish(true);
}

void QMOverviewPublishSection::addPublishedForm() {
    // Needs isPublished() to hold: the subdomain is dereferenced without a check, and rebuild
    // makes that check before calling.
    const std::string subdomain = *project_.publishedSubdomain;
    const auto& reported = state_.publishedSite();
    // Until the lookup has answered, or when there is no API key to ask with, the rows are made
    // from what the project itself records.
    const QMPublishedSite site = (reported ? *reported : QMPublishedSite::fallback(subdomain, project_.lastDeployedAt))
                                     .filling(subdomain, project_.lastDeployedAt);
    const bool marked = state_.platformMarker().has_value();
    const QColor secondary = qm::hostingStyle::secondary(this);

    auto* rowsHolder = new QWidget(this);
    rowsHolder->setObjectName(QStringLiteral("publishedRows"));
    auto* rows = new QFormLayout(rowsHolder);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->addRow(QStringLiteral("Status"),
                 qm::hostingStyle::symbolLabel(QStringLiteral("checkmark.seal.fill"), qm::hostingStyle::green(),
                                               QStringLiteral("Published"), font(), qm::hostingStyle::green(),
                                               "publishedStatus", rowsHolder));
    // The link dereferences site.address, so it relies on addressLabel giving a value only when
    // there is an address.
    if (const auto host = site.addressLabel()) {
        rows->addRow(QStringLiteral("Address"),
                     qm::hostingStyle::link(QString::fromStdString(*host), QString::fromStdString(std::string(site.address->buffer())),
                                            font(), "address", rowsHolder));
    } else {
        // Without a reported address the name is put together from the subdomain and the sites
        // domain, and shown as plain text instead of a link.
        auto* plain = qm::outside::label(QString::fromStdString(subdomain + "." + QMHostingEndpoints::sitesDomain), rowsHolder);
        plain->setObjectName(QStringLiteral("address"));
        rows->addRow(QStringLiteral("Address"), plain);
    }
    if (site.lastDeployed) {
        auto* deployed = new QLabel(qm::dateTexts::dateAndTime(*site.lastDeployed), rowsHolder);
        deployed->setObjectName(QStringLiteral("lastDeployed"));
        qm::hostingStyle::setTextColor(deployed, secondary);
        rows->addRow(QStringLiteral("Last deployed"), deployed);
    }
    if (site.git) {
        const QString target = QString::fromStdString(site.git->target());
        auto* deploys = qm::outside::label(
            (site.git->deploysOnPush ? QStringLiteral("On push to ") : QStringLiteral("From ")) + target, rowsHolder);
        deploys->setObjectName(QStringLiteral("deploys"));
        qm::hostingStyle::setTextColor(deploys, secondary);
        rows->addRow(QStringLiteral("Deploys"), deploys);
    }
    column_->addWidget(rowsHolder);

    // Without a linked repository the project is published again from here, through the same sheet
    // mode as a first publish. The return leaves out the commit button and the dashboard link.
    if (!site.git) {
        auto* redeploy = new QPushButton(symbolIcon(QStringLiteral("arrow.up.forward.app"), palette().color(QPalette::ButtonText), this),
                                         QStringLiteral("Re-deploy"), this);
        redeploy->setObjectName(QStringLiteral("redeploy"));
        redeploy->setEnabled(!marked);
        connect(redeploy, &QPushButton::clicked, this, [this] { requestPublish(false); });
        auto* line = new QHBoxLayout;
        line->addWidget(redeploy);
        line->addStretch(1);
        column_->addLayout(line);
        return;
    }
    auto* line = new QHBoxLayout;
    auto* deploy = new QPushButton(symbolIcon(QStringLiteral("arrow.triangle.branch"), palette().color(QPalette::ButtonText), this),
                                   QStringLiteral("Deploy Latest Commit"), this);
    deploy->setObjectName(QStringLiteral("deployLatestCommit"));
    deploy->setEnabled(!marked);
    connect(deploy, &QPushButton::clicked, this, [this] { requestPublish(true); });
    line->addWidget(deploy);
    line->addStretch(1);
    line->addWidget(qm::hostingStyle::link(QStringLiteral("Manage in Dashboard"),
                                           QMPublishSheet::dashboardURL(subdomain).toString(),
                                           qm::hostingStyle::caption(font()), "manageInDashboard", this));
    column_->addLayout(line);
}

void QMOverviewPublishSection::addUnpublishedForm() {
    const bool marked = state_.platformMarker().has_value();
    auto* publish = new QPushButton(symbolIcon(QStringLiteral("arrow.up.forward.app"), palette().color(QPalette::ButtonText), this),
                                    QStringLiteral("Publish to Nimbrost"), this);
    publish->setObjectName(QStringLiteral("publishToNimbrost"));
    publish->setEnabled(!marked);
    connect(publish, &QPushButton::clicked, this, [this] { requestPublish(false); });
    auto* line = new QHBoxLayout;
    line->addWidget(publish);
    line->addStretch(1);
    column_->addLayout(line);
    // While a marker blocks publishing the invitation is left out; rebuild shows the marker's
    // message in its place.
    if (!marked) {
        auto* note = qm::hostingStyle::label(
            QStringLiteral("Package this project and hand it off to Nimbrost for production. Optional \u2014 "
                           "Quillmere is a local dev environment."),
            qm::hostingStyle::caption(font()), qm::hostingStyle::secondary(this), nullptr, this);
        note->setObjectName(QStringLiteral("publishNote"));
        column_->addWidget(note);
    }
}

void QMOverviewPublishSection::addExportButton() {
    auto* line = new QHBoxLayout;
    QPushButton* button;
    if (state_.exporting()) {
        // The progress indicator stands where the symbol is.
        line->addWidget(qm::formRows::spinner(this, QStringLiteral("exportProgress")));
        button = new QPushButton(QStringLiteral("Exporting\u2026"), this);
        // Disabled and left without a click handler, so a second export cannot start from here
        // while one runs. The object name below is the same in both states.
        button->setEnabled(false);
    } else {
        button = new QPushButton(symbolIcon(QStringLiteral("doc.zipper"), palette().color(QPalette::ButtonText), this),
                                 QStringLiteral("Export as .zip"), this);
        connect(button, &QPushButton::clicked, this, [this] { exportZip(); });
    }
    button->setObjectName(QStringLiteral("exportZip"));
    line->addWidget(button);
    line->addStretch(1);
    column_->addLayout(line);
}

// ---- Export

QString QMOverviewPublishSection::exportMessage() const {
    QString message = QStringLiteral("Export ") + QString::fromStdString(project_.name) +
                      QStringLiteral(" as a .zip archive (excludes .git and .build)");
    std::error_code ec;
    // symlink_status looks at the entry itself, so a .env that is a link counts even if its target
    // is missing. The error code keeps a file system failure from throwing in the GUI.
    if (fs::exists(fs::symlink_status(project_.path / ".env", ec)))
        message += QStringLiteral(". Its .env file is included, with the secrets it holds.");
    else
        message += QStringLiteral(". The project has no .env file.");
    return message;
}

void QMOverviewPublishSection::exportZip() {
    auto* panel = new QFileDialog(window(), QStringLiteral("Export Project"));
    // Remembered so that setProject can close the panel when another project is shown; closing
    // also deletes it, through WA_DeleteOnClose.
    exportPanel_ = panel;
    panel->setObjectName(QStringLiteral("exportPanel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    // The message added below needs Qt's own dialog, since a native one has no Qt layout to put a
    // label in.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setNameFilter(QStringLiteral("Zip archive (*.zip)"));
    // A name typed without an ending gets one: "site" is saved as "site.zip".
    panel->setDefaultSuffix(QStringLiteral("zip"));
    panel->selectFile(QString::fromStdString(project_.name) + QStringLiteral(".zip"));
    auto* message = qm::outside::label(exportMessage(), panel);
    message->setObjectName(QStringLiteral("exportMessage"));
    message->setWordWrap(true);
    // rowCount() is the first row not yet in use, so the message goes under the dialog's own
    // controls and spans their columns.
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout()))
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    QPointer<QMOverviewPublishSection> self(this);
    // The panel's parent is the window and not the section, so the panel can still be open when
    // the section is gone.
    connect(panel, &QFileDialog::fileSelected, this, [self](const QString& file) {
        if (self && !file.isEmpty()) self->exportZip(fs::path(file.toStdString()));
    });
    // Returns at once; the chosen file arrives through fileSelected.
    panel->open();
}

// Runs on the export's thread, so it works from its arguments alone. It reports failure by
// throwing, and the caller turns that into the message shown.
void QMOverviewPublishSection::writeArchive(const fs::path& projectDirectory, const fs::path& destination,
                                            const std::vector<std::string>& excludes) {
    std::error_code ec;
    // With the error code a missing or unreadable folder does not throw a file system error here
    // but ends in the packaging error below.
    if (!fs::is_directory(fs::status(projectDirectory, ec)))
        throw QMPackagingError::notADirectory(projectDirectory.string());
    // Beside the destination, so that the rename stays on one file system.
    std::string partialName = destination.filename().string();
    // "site.zip" becomes ".site.zip.<UUID>.partial". The random part keeps two exports to the same
    // destination from writing into one file.
    partialName.insert(0, 1, '.');
    partialName.append(".").append(QMUUID::random().uuidString()).append(".partial");
    const fs::path partial = destination.parent_path() / partialName;
    try {
        QMProjectPackager::exportZipSynchronously(projectDirectory, partial, excludes);
        // The destination gets its name only once the archive is complete, so an archive already
        // there survives a failed export.
        fs::rename(partial, destination);
    } catch (...) {
        // Passing ec keeps a failed clean-up from throwing in place of the error that is passed on
        // below.
        fs::remove(partial, ec);
        throw;
    }
}

void QMOverviewPublishSection::exportZip(const fs::path& destination) {
    // Set before the thread starts, so the button is disabled at once; the error of an earlier
    // attempt goes with the next line.
    state_.setExporting(true);
    state_.setExportError(std::nullopt);
    QPointer<QMOverviewState> state(&state_);
    // Taken on the GUI thread before the work begins, to be compared when the outcome arrives.
    const auto generation = state_.generation();
    // The archive is written on a thread of its own; the outcome comes back to
    // the GUI thread (and is dropped when the overview has gone meanwhile).
    std::thread([state, generation, project = project_.path, destination] {
        std::optional<QString> failure;
        try {
            // If this returns, failure stays empty, and storing it below means success.
            writeArchive(project, destination, QMProjectPackager::defaultExcludes());
        } catch (const std::filesystem::filesystem_error& error) {
            // Caught before std::exception, its base class. Only the system's reason is used, as
            // in "Export failed: No space left on device.", because what() may also carry the full
            // paths, including the partial file's name.
            failure = QStringLiteral("Export failed: ") + QString::fromStdString(error.code().message()) +
                      QStringLiteral(".");
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        auto* app = QCoreApplication::instance();
        // The application object is already gone at shutdown; there is nobody left to tell.
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [state, generation, failure] {
                // Dropped as well when the overview shows another project now.
                if (!state || state->generation() != generation) return;
                state->setExportError(failure);
                state->setExporting(false);
            },
            Qt::QueuedConnection);
    }).detach();
}
