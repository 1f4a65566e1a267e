/*
 * Installs, replaces and removes database engines, and publishes the catalogue, the installed
 * list, progress and errors as observable properties. Downloads and folder changes run on the kit
 * executor, while the maps and lists are changed on the GUI thread. An install passes through
 * staging, removal of the engine of the same type, the move into services and registration, and
 * the installed list is then read again from the registry. The coroutines hold a QPointer and test
 * it after an await before using members, because the model may be gone by then.
 */
#include "ViewModels/Services/QMServiceViewModel.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Async/QMFailureText.hpp"
#include "Core/QMUUID.hpp"
#include "Services/Async/QMQtExecutor.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Downloads/QMServiceDownloader.hpp"
#include "ViewModels/QMProperty.hpp"

#include <QPointer>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The distribution's engines, linked from their packages' program folders.
constexpr std::string_view kBuiltInManifest = R"json({"services": [
  {"id": "postgresql-15-debian", "type": "postgresql", "version": "15", "platform": "linux",
   "downloadURL": "https://packages.debian.org/bookworm/postgresql-15", "checksum": "", "compressedSize": 0,
   "binaryNames": ["initdb", "pg_ctl", "postgres", "psql", "createdb", "createuser", "pg_dump", "pg_restore"],
   "archiveFormat": "linked", "linkFolders": ["/usr/lib/postgresql/15/bin"], "debianPackage": "postgresql-15"},
  {"id": "mariadb-10.11-debian", "type": "mysql", "version": "10.11 (MariaDB)", "platform": "linux",
   "downloadURL": "https://packages.debian.org/bookworm/mariadb-server", "checksum": "", "compressedSize": 0,
   "binaryNames": ["mariadbd", "mariadb-install-db", "mariadb", "mariadb-admin", "mariadb-dump",
                   "mysqld", "mysql", "mysqladmin", "mysqldump"],
   "archiveFormat": "linked", "linkFolders": ["/usr/sbin", "/usr/bin"],
   "debianPackage": "mariadb-server mariadb-client"},
  {"id": "redis-7-debian", "type": "redis", "version": "7", "platform": "linux",
   "downloadURL": "https://packages.debian.org/bookworm/redis-server", "checksum": "", "compressedSize": 0,
   "binaryNames": ["redis-server", "redis-cli"], "archiveFormat": "linked", "linkFolders": ["/usr/bin"],
   "debianPackage": "redis-server redis-tools"}
]})json";

// The error_code overload reports a failure instead of throwing it, so cleanup neither hides the
// error being handled nor fails an install that is otherwise done. A folder that doesn't exist is
// no error.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Downloads, verifies and unpacks an entry below `stagingRoot` (a state
// folder of its own); answers the unpacked engine's folder there.
qm::async<fs::path> stage(QMServiceDefinition service, fs::path stagingRoot, QMServiceDownloader::Progress progress) {
    // The downloader lives in this coroutine's frame, so it lasts until the awaited install has
    // finished.
    QMServiceDownloader downloader(stagingRoot);
    auto installing = downloader.install(std::move(service), std::move(progress));
    co_return co_await std::move(installing);
}

// A coroutine only so that awaitOn can run the blocking removal on the kit executor; the work
// itself has no await.
qm::async<void> removeFolder(std::string id) {
    QMServiceDownloader downloader;
    downloader.uninstall(id);
    co_return;
}

// Puts the staged engine folder in place of services/<id>.
qm::async<fs::path> putInPlace(fs::path staged, std::string id) {
    const fs::path services = QMSupportDirectory::url() / "services";
    qm::createPrivateDirectories(services);
    const fs::path target = services / id;
    std::error_code error;
    // A rename can't replace a folder that still has files in it, so an earlier install under this
    // id goes first. If that fails, the throw leaves the staged folder where it was.
    fs::remove_all(target, error);
    if (error) throw fs::filesystem_error("Couldn't remove the earlier install", target, error);
    // Staging and services both lie under the support directory, so this is normally a move within
    // one file system and copies nothing.
    fs::rename(staged, target);
    co_return target;
}

}  // namespace

QMServiceViewModel::QMServiceViewModel(QObject* parent)
    : QObject(parent), registry_(std::make_shared<QMServiceRegistry>()) {}

QMServiceViewModel::~QMServiceViewModel() = default;

void QMServiceViewModel::setKitExecutor(qm::Executor executor) { kit_.set(std::move(executor)); }

qm::Executor QMServiceViewModel::kit() { return kit_.get(); }

const QMServiceDefinitionList& QMServiceViewModel::defaultManifest() {
    // Decoded on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const QMServiceDefinitionList manifest = QMServiceManifest::decode(kBuiltInManifest).services;
    return manifest;
}

// ---- Catalogue and installed engines

void QMServiceViewModel::loadManifest() {
    auto manifest = manifestURL_ ? QMServiceManifest::load(*manifestURL_) : QMServiceManifest::bundled();
    // A catalogue that is unreadable or has no entries leaves the current list as it is.
    if (manifest && !manifest->services.empty())
        qm::assignProperty(this, availableServices_, std::move(manifest->services),
                           &QMServiceViewModel::availableServicesChanged);
    // Still empty means neither this call nor an earlier one loaded anything. A list loaded
    // earlier is therefore kept in preference to the built-in one.
    if (availableServices_.empty())
        qm::assignProperty(this, availableServices_, defaultManifest(), &QMServiceViewModel::availableServicesChanged);
    refreshInstalled();
}

void QMServiceViewModel::refreshInstalled() {
    qm::assignProperty(this, installedServices_, registry_->installedServices(),
                       &QMServiceViewModel::installedServicesChanged);
}

std::optional<QMInstalledService> QMServiceViewModel::installed(QMDatabaseType type) const {
    for (const auto& service : installedServices_)
        if (service.type == type) return service;
    return std::nullopt;
}

QMServiceStatus QMServiceViewModel::status(const QMServiceDefinition& service) const {
    // Tested before the installed list, so an installed entry that is being installed again reads
    // as downloading. So does one waiting its turn, as install records progress 0 before it waits.
    if (downloadProgress_.count(service.id)) return QMServiceStatus::downloading;
    for (const auto& installed : installedServices_)
        if (installed.id == service.id) return QMServiceStatus::installed;
    return QMServiceStatus::notInstalled;
}

// ---- Observed maps

void QMServiceViewModel::setProgress(const std::string& id, double fraction) {
    // Looked up with find, because operator[] would insert 0 for a new id, and a first report of 0
    // would then look unchanged and notify nobody.
    auto it = downloadProgress_.find(id);
    if (it != downloadProgress_.end() && it->second == fraction) return;
    downloadProgress_[id] = fraction;
    qm::notifyProperty(this, &QMServiceViewModel::downloadProgressChanged);
}

void QMServiceViewModel::clearProgress(const std::string& id) {
    // erase returns how many entries went, so clearing an id that isn't there sends no signal.
    if (downloadProgress_.erase(id)) qm::notifyProperty(this, &QMServiceViewModel::downloadProgressChanged);
}

void QMServiceViewModel::setError(const std::string& id, std::string text) {
    auto it = errors_.find(id);
    if (it != errors_.end() && it->second == text) return;
    errors_[id] = std::move(text);
    qm::notifyProperty(this, &QMServiceViewModel::errorsChanged);
}

void QMServiceViewModel::clearError(const std::string& id) {
    if (errors_.erase(id)) qm::notifyProperty(this, &QMServiceViewModel::errorsChanged);
}

// ---- Install and uninstall

qm::async<void> QMServiceViewModel::removeInstalled(QMInstalledService service) {
    QPointer<QMServiceViewModel> self(this);
    if (stopEngine) {
        // Copied to a local, so the callable outlives the await even if the model and its hook are
        // destroyed meanwhile.
        auto stop = stopEngine;
        auto stopping = stop(service.type);
        co_await std::move(stopping);
        if (!self) co_return;
    }
    auto removal = removeFolder(service.id);
    auto waiting = qm::gui::awaitOn(kit(), std::move(removal));
    co_await std::move(waiting);
    if (!self) co_return;
    // Comes last: if stopping the engine or deleting its folder throws, the engine stays
    // registered and can be uninstalled again.
    registry_->unregister(service.id);
}

qm::async<void> QMServiceViewModel::install(QMServiceDefinition service) {
    // The same entry is already being installed: that install goes on.
    if (downloadProgress_.count(service.id)) co_return;
    QPointer<QMServiceViewModel> self(this);
    const std::string id = service.id;
    const auto type = service.type;
    // Set before the first await, because this entry is what marks the install as under way: a
    // second call with the same id finds it and returns.
    setProgress(id, 0);
    clearError(id);

    // One install per engine type at a time: a second one waits its turn.
    while (installingTypes_.count(type)) {
        // Waits by polling. Between the loop's last test and the insert below there is no await,
        // so two waiting installs can't both take the turn on the GUI thread.
        co_await qm::gui::sleep(50ms);
        if (!self) co_return;
    }
    installingTypes_.insert(type);
    // Gives the turn back on every way out, be it an early return or an exception. Without it,
    // later installs of the type would wait forever.
    struct Turn {
        QPointer<QMServiceViewModel> self;
        QMDatabaseType type;
        ~Turn() {
            if (self) self->installingTypes_.erase(type);
        }
    } turn{self, type};

    // The random name gives each install a folder of its own, so cleaning up one can't delete
    // another's download.
    const fs::path stagingRoot =
        QMSupportDirectory::url() / "downloads" / ("staging-" + QMUUID::random().uuidString());
    std::optional<std::string> failure;
    try {
        // Progress arrives on the transfer's thread: each report is handed to
        // the GUI thread, and dropped once this install is over.
        QMServiceDownloader::Progress progress = [self, id](double fraction) {
            QMQtExecutor().execute([self, id, fraction] {
                // Without the count test, a report arriving after clearProgress would put the
                // entry back, and the engine would read as downloading from then on.
                if (self && self->downloadProgress_.count(id)) self->setProgress(id, fraction);
            });
        };
        qm::createPrivateDirectories(stagingRoot);
        auto staging = stage(service, stagingRoot, std::move(progress));
        auto downloading = qm::gui::awaitOn(kit(), std::move(staging));
        // This folder lies inside stagingRoot, which must therefore stay until putInPlace has
        // moved it out.
        const fs::path staged = co_await std::move(downloading);
        if (!self) {
            removeQuietly(stagingRoot);
            co_return;
        }
        // The new engine is ready: the one it replaces goes only now.
        refreshInstalled();
        // Chosen by type, not id, and after a fresh read of the registry: another install of this
        // type may have finished while this one waited or downloaded.
        if (auto replaced = installed(type)) {
            auto removal = removeInstalled(*replaced);
            co_await std::move(removal);
            if (!self) {
                removeQuietly(stagingRoot);
                co_return;
            }
        }
        auto placing = putInPlace(staged, id);
        auto moving = qm::gui::awaitOn(kit(), std::move(placing));
        const fs::path folder = co_await std::move(moving);
        if (!self) co_return;
        QMInstalledService record;
        record.id = id;
        record.type = type;
        record.version = service.version;
        record.installPath = folder;
        record.installedAt = qm::date::now();
        // On the port its databases are recorded on: none of them moves.
        std::optional<std::int64_t> port;
        if (recordedPort) port = recordedPort(type);
        // A recorded port of 5433 is kept as 5433; with no hook or no recorded port, the type's
        // default is used.
        record.port = port.value_or(qm::defaultPort(type));
        // Registered only after the move, so the record never names a folder that isn't in place
        // yet.
        registry_->registerService(record);
        refreshInstalled();
    } catch (...) {
        auto error = std::current_exception();
        if (qm::gui::isCancellation(error)) removeQuietly(stagingRoot);
        // Only the text is kept here; storing it touches the model, which has to wait for the self
        // test below.
        failure = qm::gui::failureText(error);
    }
    // After a successful install the engine has already been moved out, so this removes only what
    // staging left behind.
    removeQuietly(stagingRoot);
    if (!self) co_return;
    // The error is stored before progress is cleared, so whoever reacts to the end of the download
    // already finds it.
    if (failure) setError(id, *failure);
    clearProgress(id);
}

qm::async<void> QMServiceViewModel::uninstall(QMInstalledService service) {
    QPointer<QMServiceViewModel> self(this);
    clearError(service.id);
    std::optional<std::string> failure;
    try {
        auto removal = removeInstalled(service);
        co_await std::move(removal);
    } catch (...) {
        // removeInstalled throws; the exception stops here and becomes the entry's error text.
        failure = qm::gui::failureText(std::current_exception());
    }
    if (!self) co_return;
    // A failure returns before the refresh, leaving the installed list as it was.
    if (failure) {
        setError(service.id, *failure);
        co_return;
    }
    refreshInstalled();
}
