#include "Daemon/Launcher/QMUninstaller.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Daemon/Launcher/QMDaemonInstaller.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The path with links resolved as far as it exists.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal() : out;
}

bool isSameOrAncestor(const fs::path& folder, const fs::path& of) {
    auto rel = of.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

QMUninstallError::QMUninstallError(Case kind, const fs::path& folder) : kind_(kind) {
    const std::string quoted = "\u201C" + folder.string() + "\u201D";
    switch (kind_) {
        case Case::holdsHomeFolder:
            message_ = quoted + " is your home folder or holds it, so Quillmere didn't delete it.";
            break;
        case Case::notAStateFolder:
            message_ = quoted + " doesn't look like Quillmere's data folder, so Quillmere didn't delete it.";
            break;
    }
}

const std::vector<std::string>& QMUninstaller::stateFolderMarkers() {
    static const std::vector<std::string> names{"config.json",  "sidebar.json",         "services.json",
                                                "owner.lock",   "package-updates.json", "ssl/ca.pem"};
    return names;
}

QMUninstaller::QMUninstaller() : QMUninstaller(Platform{}) {}

QMUninstaller::QMUninstaller(Platform platform) : platform_(std::move(platform)) {
    if (!platform_.stopEngines)
        platform_.stopEngines = [](std::filesystem::path dataRoot) -> boost::asio::awaitable<void> {
            auto executor = co_await boost::asio::this_coro::executor;
            QMDatabaseService service(executor, dataRoot);
            auto stopping = service.stopAll();
            co_await std::move(stopping);
        };
    if (!platform_.removeCommandLineTools)
        platform_.removeCommandLineTools = [](const fs::path& binDirectory) { QMDaemonInstaller().uninstall(binDirectory); };
}

fs::path QMUninstaller::dataDirectory() { return QMSupportDirectory::url(); }

void QMUninstaller::deleteDataDirectory(const fs::path& folder, const fs::path& home) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw fs::filesystem_error("cannot read", folder, std::error_code(errno, std::generic_category()));
    }
    if (S_ISLNK(st.st_mode)) {
        fs::remove(folder);  // the link, not what it leads to
        return;
    }
    const fs::path target = resolved(folder);
    if (target == target.root_path() || isSameOrAncestor(target, resolved(home)))
        throw QMUninstallError(QMUninstallError::Case::holdsHomeFolder, folder);
    if (S_ISDIR(st.st_mode)) {
        // One such name alone proves little: many project folders hold a
        // config.json of their own.
        std::size_t marks = 0;
        for (const auto& name : stateFolderMarkers()) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(folder / name, ec))) ++marks;
        }
        if (marks < minimumMarkers) throw QMUninstallError(QMUninstallError::Case::notAStateFolder, folder);
    } else {
        throw QMUninstallError(QMUninstallError::Case::notAStateFolder, folder);
    }
    fs::remove_all(folder);  // links inside are removed, not followed
}

boost::asio::awaitable<std::vector<QMUninstaller::StepResult>> QMUninstaller::run(Options options) const {
    std::vector<StepResult> results;
    const fs::path data = dataDirectory();
    auto failed = [&](std::string_view step, std::string detail) {
        results.push_back({std::string(step), false, std::move(detail)});
    };
    auto succeeded = [&](std::string_view step) { results.push_back({std::string(step), true, std::nullopt}); };
    const std::string unavailable = " isn't available on this system.";

    if (options.deleteData && platform_.stopEngines) {
        try {
            auto stopping = platform_.stopEngines(data);
            co_await std::move(stopping);
        } catch (...) {
            // Stopping the engines never fails the run.
        }
    }

    if (options.disableRouting) {
        if (!platform_.disableTestRouting) {
            failed(routingStep, "Removing the .test routing" + unavailable);
        } else {
            std::optional<std::string> error;
            bool done = false;
            try {
                auto disabling = platform_.disableTestRouting();
                done = co_await std::move(disabling);
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (error)
                failed(routingStep, *error);
            else if (!done)
                failed(routingStep, "The .test routing is still installed: the administrator prompt was cancelled or the script failed.");
            else
                succeeded(routingStep);
        }
    }

    if (options.removeCertificate) {
        if (!platform_.untrustCertificate) {
            failed(certificateStep, "Removing the certificate's trust" + unavailable);
        } else {
            try {
                platform_.untrustCertificate(data / "ssl");
                succeeded(certificateStep);
            } catch (const std::exception& e) {
                failed(certificateStep, e.what());
            }
        }
    }

    if (options.removeCLI) {
        try {
            platform_.removeCommandLineTools(qm::homeDirectory() / ".local/bin");
            succeeded(cliStep);
        } catch (const std::exception& e) {
            failed(cliStep, e.what());
        }
    }

    if (options.deleteData) {
        try {
            deleteDataDirectory(data, qm::homeDirectory());
            succeeded(dataStep);
        } catch (const fs::filesystem_error& e) {
            failed(dataStep, e.code().message() + ": " + e.path1().string());
        } catch (const std::exception& e) {
            failed(dataStep, e.what());
        }
    }
    co_return results;
}
