/*
 * Keeps the list of installed engines in memory and in step with services.json. Public calls that
 * read or change the list take mutex_, directly or through service, and run ensureLoaded first,
 * which reads the file again when its modification time has changed. Changes are therefore made on
 * top of what another registry last wrote, and save then writes the whole list back.
 */
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace {

// services.json holds one entry per engine; far below this.
constexpr std::size_t kRegistryLimit = 4u * 1024 * 1024;

}  // namespace

QMServiceRegistry::QMServiceRegistry(std::optional<std::filesystem::path> supportDirectory)
    : supportDirectory_(std::move(supportDirectory)) {}

std::filesystem::path QMServiceRegistry::supportDirectory() const {
    return supportDirectory_ ? *supportDirectory_ : QMSupportDirectory::url();
}

std::filesystem::path QMServiceRegistry::fileURL() const { return supportDirectory() / "services.json"; }

// Nanoseconds are kept so that two writes within the same second can still be told apart. A file
// that cannot be examined has no stamp.
QMServiceRegistry::Stamp QMServiceRegistry::fileModificationDate() const {
    struct stat info {};
    if (::stat(fileURL().c_str(), &info) != 0) return std::nullopt;
    return std::make_pair(static_cast<long long>(info.st_mtim.tv_sec), static_cast<long long>(info.st_mtim.tv_nsec));
}

// Call with mutex_ held, since this may replace services_. loaded_ is needed beside the stamp
// because a missing file has none, which would otherwise look the same as nothing read yet.
void QMServiceRegistry::ensureLoaded() {
    const auto current = fileModificationDate();
    if (loaded_ && current == loadedModificationDate_) return;
    loaded_ = true;
    // This stamp was taken before the read. If another write lands in between, the file's stamp
    // differs from it and the next call reads again.
    loadedModificationDate_ = current;
    const auto file = fileURL();
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        services_.clear();
        return;
    }
    const auto text = qm::file::readBounded(file, kRegistryLimit, error);
    if (!text) {
        services_.clear();
        return;
    }
    try {
        services_ = qm::json::fromConfigText<std::vector<QMInstalledService>>(*text);
    } catch (const std::exception&) {
        services_.clear();
        return;
    }
    const auto before = services_.size();
    std::erase_if(services_, [](const QMInstalledService& service) {
        std::error_code ignored;
        return !std::filesystem::exists(service.installPath, ignored);
    });
    // Writes only when an entry was dropped because its install folder is gone, so a plain read
    // normally leaves the file alone. save does not call ensureLoaded, so the two cannot recurse.
    if (services_.size() != before) save();
}

void QMServiceRegistry::save() {
    std::string text;
    try {
        text = qm::json::toConfigText(services_);
    } catch (const std::exception&) {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(supportDirectory(), ignored);
    try {
        qm::file::writeAtomically(fileURL(), text);
    } catch (const std::exception&) {
        // The change stays in memory; other registries do not see it.
    }
    // Without the new stamp, the next call would take this registry's own write for a foreign
    // change and read the file again.
    loadedModificationDate_ = fileModificationDate();
}

std::vector<QMInstalledService> QMServiceRegistry::installedServices() {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    return services_;
}

std::optional<QMInstalledService> QMServiceRegistry::service(QMDatabaseType type) {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    for (const auto& entry : services_)
        if (entry.type == type) return entry;
    return std::nullopt;
}

std::optional<std::filesystem::path> QMServiceRegistry::binaryPath(QMDatabaseType type, const std::string& binary) {
    // service takes the lock itself and returns a copy, so the file check below runs without
    // holding mutex_.
    const auto entry = service(type);
    if (!entry) return std::nullopt;
    auto path = entry->binaryURL(binary);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return path;
}

bool QMServiceRegistry::isInstalled(QMDatabaseType type) { return service(type).has_value(); }

void QMServiceRegistry::registerService(const QMInstalledService& service) {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    // Keeps at most one entry per engine type: registering a second build of a type replaces the
    // first, even under another id.
    std::erase_if(services_, [&](const QMInstalledService& entry) { return entry.type == service.type; });
    services_.push_back(service);
    save();
}

void QMServiceRegistry::setPort(std::int64_t port, QMDatabaseType type) {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    const auto entry = std::find_if(services_.begin(), services_.end(),
                                    [&](const QMInstalledService& candidate) { return candidate.type == type; });
    // An engine that is not registered has no port to keep, so nothing is written.
    if (entry == services_.end()) return;
    entry->port = port;
    save();
}

// Removes the entry only; the install folder stays on disk, as it does when unregistering by id.
void QMServiceRegistry::unregister(QMDatabaseType type) {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    std::erase_if(services_, [&](const QMInstalledService& entry) { return entry.type == type; });
    save();
}

void QMServiceRegistry::unregister(const std::string& id) {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    std::erase_if(services_, [&](const QMInstalledService& entry) { return entry.id == id; });
    save();
}
