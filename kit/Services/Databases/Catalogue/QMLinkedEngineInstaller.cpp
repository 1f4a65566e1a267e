/*
 * Turns a linked catalogue entry into an install folder of symbolic links to programs already on
 * the system. install first checks the entry and finds its programs, and only then touches the
 * disk, so a refused entry leaves things as they were. The links are made in a staging folder that
 * is renamed to services/<id>, and the registry entry comes last, once the folder it points to
 * exists.
 */
#include "Services/Databases/Catalogue/QMLinkedEngineInstaller.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Core/QMUUID.hpp"

#include <unistd.h>

namespace {

// Accepts a single path component. An empty name or ".." would make a joined path mean the folder
// itself or its parent, "a/b" would reach a deeper one, and a NUL would cut the path short in
// system calls.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

QMInstalledService QMLinkedEngineInstaller::install(const QMServiceDefinition& definition,
                                                    const std::filesystem::path& supportDirectory,
                                                    QMServiceRegistry& registry) {
    namespace fs = std::filesystem;
    if (definition.archiveFormat != QMArchiveFormat::linked)
        throw QMLinkedEngineError(definition.displayVersion() + " is not provided by this system's packages.");
    if (!isPlainName(definition.id))
        throw QMLinkedEngineError("The catalogue entry \"" + definition.id + "\" has no usable name.");
    const std::string package = definition.debianPackage.value_or(std::string(qm::displayName(definition.type)));

    std::vector<std::pair<std::string, fs::path>> links;
    std::vector<std::string> missing;
    for (const auto& name : definition.binaryNames) {
        if (!isPlainName(name)) throw QMLinkedEngineError("The program name \"" + name + "\" is not a file name.");
        std::optional<fs::path> found;
        for (const auto& folder : definition.linkFolders.value_or(std::vector<std::string>{})) {
            const fs::path candidate = fs::path(folder) / name;
            // A relative candidate is passed over because a symbolic link would resolve it from
            // the link's own folder, not from the working folder that access() uses.
            if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) {
                found = candidate;
                break;
            }
        }
        if (found)
            links.emplace_back(name, *found);
        else
            missing.push_back(name);
    }
    // The search has gone through the whole list by now, so the message can name each missing
    // program at once, for example "initdb, psql".
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        throw QMLinkedEngineError(definition.displayVersion() + " is not available on this system (missing " + names +
                                  "). Install the Debian package " + package + " and try again.");
    }

    const fs::path services = supportDirectory / "services";
    qm::createPrivateDirectories(services);
    // Built beside the target and renamed into place, so that a half-made
    // install folder is never registered.
    const fs::path staging = services / ("." + definition.id + "-" + QMUUID::random().uuidString());
    const fs::path target = services / definition.id;
    try {
        qm::createPrivateDirectories(staging / "bin");
        for (const auto& [name, program] : links) fs::create_symlink(program, staging / "bin" / name);
        std::error_code ignored;
        // A rename cannot replace a folder that has contents, so the earlier install goes first.
        // If it could not be removed, the rename throws and the staging folder is cleared below.
        fs::remove_all(target, ignored);
        fs::rename(staging, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }

    QMInstalledService installed;
    installed.id = definition.id;
    installed.type = definition.type;
    installed.version = definition.version;
    installed.installPath = target;
    // services.json keeps whole seconds.
    installed.installedAt = std::chrono::floor<std::chrono::seconds>(qm::date::now());
    installed.port = qm::defaultPort(definition.type);
    registry.registerService(installed);
    return installed;
}
