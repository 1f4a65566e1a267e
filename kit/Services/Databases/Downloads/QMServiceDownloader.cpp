/*
 * Installs one catalogue engine into services/<id> of the state folder and removes it again. A
 * definition is checked before anything is touched; a linked engine then goes to its own
 * installer, while others are downloaded on a worker thread, compared with the catalogue's SHA-256
 * and either unpacked or built with make. Both routes prepare a scratch folder beside the install
 * folder and swap it in as their last step. Failures travel as exceptions, and the steps remove
 * their scratch folders and archive on the way out.
 */
#include "Services/Databases/Downloads/QMServiceDownloader.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Text/QMTextLines.hpp"
#include "Services/Databases/Catalogue/QMLinkedEngineInstaller.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Downloads/QMArchiveDownload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Absolute paths, so the program run doesn't depend on a search of PATH.
const fs::path kTar = "/usr/bin/tar";
const fs::path kMake = "/usr/bin/make";

// The cast to unsigned char matters: std::tolower is undefined for negative char values. Lets a
// catalogue checksum in capitals match the lower-case digest of the download.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// SHA-256 is 32 bytes, hence 64 hex digits; both cases pass, an empty or shortened checksum
// doesn't.
bool isSHA256(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Takes files and whole trees, and a missing path is no error. It doesn't report failures, so a
// cleanup inside a catch block can't displace the exception being passed on.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The random part keeps two installs of one engine from sharing a scratch folder. With prefix
// ".pg-16-" the result is folder/.pg-16-<uuid>.
fs::path scratchName(const fs::path& folder, const std::string& prefix) {
    return folder / (prefix + QMUUID::random().uuidString());
}

// Runs one step of an install; a status other than 0 fails the install.
qm::async<void> runProcess(fs::path program, std::vector<std::string> arguments,
                           std::optional<fs::path> workingDirectory = std::nullopt) {
    std::map<std::string, std::string> inherited;
    const auto result = co_await QMSubprocess::run(std::move(program), std::move(arguments), std::move(workingDirectory),
                                                   std::move(inherited), false, false, std::nullopt);
    // Tested before the status, since a program that never started has no exit status of its own;
    // the output serves as the message.
    if (result.launchFailed) throw std::runtime_error(result.output);
    if (result.status != 0) throw QMServiceDownloadError::extractionFailed(result.status);
}

// Refuses an archive with an entry that names an absolute path or climbs out
// with "..": it would land outside the folder it is unpacked into.
qm::async<void> checkArchiveEntries(fs::path archive) {
    // Only lists the entries, so names are judged before anything is unpacked.
    std::vector<std::string> arguments{"-tzf", archive.string()};
    std::map<std::string, std::string> inherited;
    fs::path tar = kTar;
    const auto result =
        co_await QMSubprocess::run(std::move(tar), std::move(arguments), std::nullopt, std::move(inherited), false, false, std::nullopt);
    if (result.launchFailed) throw std::runtime_error(result.output);
    if (result.status != 0) throw QMServiceDownloadError::extractionFailed(result.status);
    for (const auto line : qm::newlineSeparated(result.output)) {
        if (line.empty()) continue;
        const fs::path name{std::string(line)};
        bool escapes = name.is_absolute();
        // Compares whole path parts: "pkg/../../x" is refused, while "pkg/a..b" passes because no
        // part equals "..".
        for (const auto& part : name) escapes = escapes || part == "..";
        if (escapes)
            throw QMServiceDownloadError::refused("The archive holds an entry outside its folder (" + std::string(line) +
                                                  "), so it wasn't installed.");
    }
}

// Refuses an unpacked tree with a symbolic link that points outside it.
void checkLinksStayInside(const fs::path& root) {
    std::error_code error;
    // The iterator doesn't descend through links to directories, so the walk itself stays within
    // root. A failed step, or a link whose target can't be read, ends the loop and is thrown
    // below, refusing the archive.
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_symlink(error)) continue;
        const fs::path target = fs::read_symlink(it->path(), error);
        if (error) break;
        // Named by where it lies in the archive, never by what it points at:
        // following the link would name the target instead.
        const fs::path entry = it->path().lexically_relative(root);
        // Worked out on the text alone, relative to the link's own folder. For lib/x, the target
        // "../bin/y" gives "bin/y" and passes; "../../etc" gives "../etc", which begins with ".."
        // and is refused. The test for an empty result comes first because it has no first part to
        // read.
        const fs::path inside = (entry.parent_path() / target).lexically_normal();
        if (target.is_absolute() || inside.empty() || *inside.begin() == "..")
            throw QMServiceDownloadError::refused("The archive holds a link pointing outside its folder (" +
                                                  entry.string() + "), so it wasn't installed.");
    }
    if (error) throw fs::filesystem_error("Couldn't check the unpacked archive", root, error);
}

// Puts a finished folder in place of the install folder.
void replaceFolder(const fs::path& staging, const fs::path& installFolder) {
    std::error_code error;
    // The old folder has to go first: a rename onto a folder that isn't empty fails. From here on
    // there is no earlier install to fall back to, so callers do this only once staging is
    // complete.
    fs::remove_all(installFolder, error);
    if (error) throw fs::filesystem_error("Couldn't remove the earlier install", installFolder, error);
    // Staging lies in the same parent folder, so this is a plain rename and not a copy.
    fs::rename(staging, installFolder);
}

}  // namespace

QMServiceDownloadError QMServiceDownloadError::downloadFailed(const std::string& id) {
    return {Kind::downloadFailed, "Failed to download service: " + id};
}

// Shows the first 8 digits of each checksum, enough to tell them apart in a message.
QMServiceDownloadError QMServiceDownloadError::checksumMismatch(const std::string& expected, const std::string& actual) {
    return {Kind::checksumMismatch,
            "Checksum verification failed. Expected " + expected.substr(0, 8) + "..., got " + actual.substr(0, 8) + "..."};
}

// The status goes into the text and is also kept as a value of the error.
QMServiceDownloadError QMServiceDownloadError::extractionFailed(std::int32_t status) {
    return {Kind::extractionFailed, "Failed to extract archive (exit code " + std::to_string(status) + ")", status};
}

QMServiceDownloadError QMServiceDownloadError::refused(const std::string& reason) { return {Kind::refused, reason}; }

QMServiceDownloadError QMServiceDownloadError::unavailable(const std::string& reason) {
    return {Kind::unavailable, reason};
}

// Without a folder of its own, the object asks for the state folder on each call.
fs::path QMServiceDownloader::supportDirectory() const {
    return supportDirectory_ ? *supportDirectory_ : QMSupportDirectory::url();
}

// The id becomes a single path component below services/ and downloads/, so no slash may occur.
// "." and ".." consist of allowed characters but would name services/ itself or its parent, which
// uninstall would then delete.
bool QMServiceDownloader::isValidServiceID(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
}

// Returns nothing when the entry may be installed, otherwise the sentence to show. The id is
// tested first because it applies to linked engines too; those skip the checksum and address tests
// as nothing is downloaded for them.
std::optional<std::string> QMServiceDownloader::sourceProblem(const QMServiceDefinition& service) {
    if (!isValidServiceID(service.id))
        return "The catalogue entry \"" + service.id + "\" has no usable name, so it can't be installed.";
    if (service.archiveFormat == QMArchiveFormat::linked) return std::nullopt;
    if (!isSHA256(service.checksum))
        return service.displayVersion() + " has no SHA-256 checksum in the catalogue, so its download can't be verified "
                                          "and won't be installed.";
    const std::string scheme = QMArchiveDownload::scheme(service.downloadURL);
    if (scheme == "https") return std::nullopt;
    if (scheme == "http" && QMArchiveDownload::isLoopbackURL(service.downloadURL)) return std::nullopt;
    return service.displayVersion() + " is offered over an insecure address (" + service.downloadURL +
           "); only HTTPS downloads are installed.";
}

std::optional<fs::path> QMServiceDownloader::installPath(const std::string& serviceID) const {
    if (!isValidServiceID(serviceID)) return std::nullopt;
    const fs::path folder = supportDirectory() / "services" / serviceID;
    std::error_code error;
    // Looks at the entry itself without following it, so a link whose target is gone still counts
    // as installed.
    if (!fs::exists(fs::symlink_status(folder, error))) return std::nullopt;
    return folder;
}

// An engine that isn't there is no error, but a failed removal throws. If the entry is a link,
// only the link is removed and its target stays. The registry isn't changed here.
void QMServiceDownloader::uninstall(const std::string& serviceID) {
    if (!isValidServiceID(serviceID))
        throw QMServiceDownloadError::refused("\"" + serviceID + "\" isn't an installed engine's name.");
    const fs::path folder = supportDirectory() / "services" / serviceID;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) return;
    fs::remove_all(folder);
}

// The arguments are taken by value because the coroutine still needs them after it has been
// suspended and resumed.
qm::async<fs::path> QMServiceDownloader::install(QMServiceDefinition service, Progress progress) {
    if (auto problem = sourceProblem(service)) throw QMServiceDownloadError::refused(*problem);
    const fs::path root = supportDirectory();
    if (service.archiveFormat == QMArchiveFormat::linked) {
        QMServiceRegistry registry(root);
        const auto installed = QMLinkedEngineInstaller::install(service, root, registry);
        if (progress) progress(1);
        co_return installed.installPath;
    }
    // Decided before any folder is made or byte fetched.
    if (service.archiveFormat == QMArchiveFormat::dmg)
        throw QMServiceDownloadError::unavailable(service.displayVersion() +
                                                  " is distributed as a disk image, which this system can't install.");

    // Both must exist beforehand: opening the archive for writing doesn't create its folder, and
    // the scratch folders go into these two.
    qm::createPrivateDirectories(root / "services");
    qm::createPrivateDirectories(root / "downloads");
    // Stands outside the try block because a failed download removes its own archive.
    const fs::path archive = co_await download(service, std::move(progress));
    const fs::path installFolder = root / "services" / service.id;
    // The download is kept only while it is being installed.
    try {
        if (service.archiveFormat == QMArchiveFormat::sourceTarGZ)
            co_await buildFromSource(archive, installFolder, service.binaryNames);
        else
            co_await extract(archive, installFolder);
    } catch (...) {
        removeQuietly(archive);
        throw;
    }

    for (const auto& name : service.binaryNames) {
        const fs::path program = installFolder / "bin" / name;
        std::error_code error;
        // A name with a slash could reach outside bin/, so it is passed over; so is a program the
        // install doesn't hold.
        if (name.find('/') != std::string::npos || !fs::exists(fs::symlink_status(program, error))) continue;
        fs::permissions(program, static_cast<fs::perms>(0755));
    }
    removeQuietly(archive);
    co_return installFolder;
}

// The reference stays valid across the suspension because install, which awaits this, holds the
// definition in its own frame.
qm::async<fs::path> QMServiceDownloader::download(const QMServiceDefinition& service, Progress progress) {
    const fs::path archive = supportDirectory() / "downloads" / (service.id + ".tar.gz");
    removeQuietly(archive);
    // Shared between this coroutine and the worker, so it lives until the later of the two lets go
    // of it.
    auto slot = std::make_shared<QMOneShot<QMArchiveDownload::Outcome>>();
    const bool plainHTTP = QMArchiveDownload::isLoopbackURL(service.downloadURL);
    // The fetch blocks its thread, so it gets one of its own and the caller's stays free. The
    // worker keeps copies of what it uses. The progress callback therefore runs on this thread,
    // not on the caller's.
    std::jthread worker([slot, url = service.downloadURL, archive, progress = std::move(progress), plainHTTP] {
        try {
            QMDownloadProgress reporter([&](double value) {
                if (progress) progress(value);
            });
            slot->succeed(QMArchiveDownload::fetch(url, archive, reporter, plainHTTP));
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is handed over
            // and thrown again by the waiting side.
            slot->fail(std::current_exception());
        }
    });
    std::optional<QMArchiveDownload::Outcome> outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await slot->wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // Filling the slot is the worker's last act, so this wait is short. The failure is only noted
    // above so that the thread has ended before the archive is removed.
    worker.join();
    // Nothing that failed its download or its check stays in downloads/.
    if (failure) {
        removeQuietly(archive);
        std::rethrow_exception(failure);
    }
    if (outcome->status != 200) {
        removeQuietly(archive);
        throw QMServiceDownloadError::downloadFailed(service.id);
    }
    // The digest is in lower case while the catalogue may use capitals, hence the conversion.
    if (outcome->sha256 != lowercased(service.checksum)) {
        removeQuietly(archive);
        throw QMServiceDownloadError::checksumMismatch(service.checksum, outcome->sha256);
    }
    co_return archive;
}

qm::async<void> QMServiceDownloader::extract(fs::path archive, fs::path installFolder) {
    co_await checkArchiveEntries(archive);
    // Unpacked beside the install folder and moved into place only when
    // complete, so a failed unpack leaves the earlier install as it was.
    const fs::path staging = scratchName(installFolder.parent_path(), "." + installFolder.filename().string() + "-");
    try {
        qm::createPrivateDirectories(staging);
        // Dropping the first path part turns "engine-1.0/bin/x" into "bin/x", so bin/ lies
        // directly in the install folder.
        std::vector<std::string> arguments{"xzf", archive.string(), "-C", staging.string(), "--strip-components=1"};
        co_await runProcess(kTar, std::move(arguments));
        // Has to follow the unpacking, as the earlier listing gives entry names but not link
        // targets, and precede the swap, so a refused tree never replaces an install.
        checkLinksStayInside(staging);
        replaceFolder(staging, installFolder);
    } catch (...) {
        removeQuietly(staging);
        throw;
    }
}

qm::async<void> QMServiceDownloader::buildFromSource(fs::path archive, fs::path installFolder,
                                                     std::vector<std::string> binaryNames) {
    co_await checkArchiveEntries(archive);
    // Compiled in downloads/, while the result is gathered in services/, where the final rename
    // stays within one folder.
    const fs::path build = scratchName(supportDirectory() / "downloads", "build-");
    const fs::path staging = scratchName(installFolder.parent_path(), "." + installFolder.filename().string() + "-");
    try {
        qm::createPrivateDirectories(build);
        std::vector<std::string> unpack{"xzf", archive.string(), "-C", build.string(), "--strip-components=1"};
        co_await runProcess(kTar, std::move(unpack));
        std::vector<std::string> jobs{"-j4"};
        co_await runProcess(kMake, std::move(jobs), build);
        // Only bin/ is installed; sources and object files stay behind in the build folder.
        qm::createPrivateDirectories(staging / "bin");
        for (const auto& name : binaryNames) {
            const fs::path built = build / "src" / name;
            std::error_code error;
            if (name.find('/') != std::string::npos || !fs::exists(built, error)) continue;
            // Overwriting lets a name listed twice in the catalogue be copied twice without an
            // error.
            fs::copy_file(built, staging / "bin" / name, fs::copy_options::overwrite_existing);
        }
        replaceFolder(staging, installFolder);
    } catch (...) {
        removeQuietly(staging);
        removeQuietly(build);
        throw;
    }
    // Staging has become the install folder by now, so only the build folder is left to remove.
    removeQuietly(build);
}
