/*
 * Lists what the chosen uninstall options would remove, and carries the removal out. The list only
 * probes the file system and the registration of the link handler. The run fills a platform object
 * with callbacks for routing, certificate trust and command-line tools, then hands it to the
 * uninstaller, which works on the kit executor. A list describes a run only when both are given
 * equal options.
 */
#include "ViewModels/Maintenance/QMUninstallRun.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Daemon/Launcher/QMDaemonInstaller.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Network/QMCertificateService.hpp"
#include "Services/Network/QMPrivilegedHelper.hpp"
#include "Services/Support/QMSingleInstance.hpp"

namespace fs = std::filesystem;

namespace QMUninstallRun {

std::vector<Item> items(const QMUninstaller::Options& options) {
    std::vector<Item> out;
    // The routing and certificate entries depend on their option alone; the later ones also need
    // something found on this machine.
    if (options.disableRouting)
        out.push_back({std::string(QMUninstaller::routingStep),
                       "The .test resolver and the redirect of ports 80 and 443 (asks for an administrator password)",
                       std::nullopt});
    if (options.removeCertificate)
        out.push_back({std::string(QMUninstaller::certificateStep),
                       "Trust in Quillmere\u2019s local certificate authority", std::nullopt});
    if (options.removeCLI) {
        const fs::path bin = qm::homeDirectory() / ".local/bin";
        // Each link found gets an entry of its own under the shared step title, so two links and a
        // login service give three items with the same step.
        for (auto name : QMDaemonInstaller::linkNames) {
            std::error_code ec;
            const fs::path link = bin / std::string(name);
            // symlink_status looks at the link itself: a link whose target is gone is still
            // listed, while a regular file of that name is not. A failed lookup lands in ec and
            // reads as absent.
            if (fs::is_symlink(fs::symlink_status(link, ec)))
                out.push_back({std::string(QMUninstaller::cliStep), "Command-line link", link});
        }
        std::error_code ec;
        const fs::path unit = QMDaemonInstaller().launchAgentURL();
        if (fs::exists(fs::symlink_status(unit, ec)))
            out.push_back({std::string(QMUninstaller::cliStep), "Login service of the daemon", unit});
        if (QMSingleInstance::isOwnURLHandler())
            out.push_back({std::string(QMUninstaller::cliStep), "Handler of quillmere:// links",
                           QMSingleInstance::desktopFilePath()});
    }
    if (options.deleteData) {
        std::error_code ec;
        const fs::path data = QMUninstaller::dataDirectory();
        if (fs::exists(fs::symlink_status(data, ec)))
            out.push_back({std::string(QMUninstaller::dataStep),
                           "Projects list, databases and their data, certificates, caught mail, backups and logs",
                           data});
    }
    return out;
}

bool isRoutingInstalled(const QMPrivilegedHelper& helper) {
    for (const auto& path : {helper.resolverFile(), helper.resolverBackup(), helper.pfAnchorFile(),
                             helper.watchdogFile(), helper.pfLaunchDaemon()}) {
        std::error_code ec;
        // One file is enough, so partly installed routing still counts. A path that can't be
        // examined counts as missing.
        if (fs::exists(fs::symlink_status(path, ec))) return true;
    }
    return false;
}

qm::async<std::vector<QMUninstaller::StepResult>> run(QMUninstaller::Options options, qm::Executor kit) {
    auto work = [](QMUninstaller::Options options) -> qm::async<std::vector<QMUninstaller::StepResult>> {
        // The executor this coroutine runs on, which is the kit's because of awaitOn below; the
        // certificate service works on it too.
        auto executor = co_await boost::asio::this_coro::executor;
        QMUninstaller::Platform platform;
        platform.disableTestRouting = []() -> qm::async<bool> {
            // A local of the coroutine, so it outlives the awaited call that uses it.
            QMPrivilegedHelper helper;
            // Routing that was never enabled left nothing to remove: no
            // prompt, and nothing failed.
            if (!isRoutingInstalled(helper)) co_return true;
            auto disabling = helper.disableTestRouting();
            co_return co_await std::move(disabling);
        };
        platform.untrustCertificate = [executor](const fs::path& folder) {
            QMCertificateService(executor, folder).untrustCA();
        };
        // With the links goes the desktop's handler of quillmere:// links,
        // when it is the one this program wrote.
        platform.removeCommandLineTools = [](const fs::path& binDirectory) {
            QMDaemonInstaller().uninstall(binDirectory);
            QMSingleInstance::removeURLHandler();
        };
        QMUninstaller uninstaller(std::move(platform));
        auto running = uninstaller.run(options);
        co_return co_await std::move(running);
    };
    auto operation = work(options);
    co_return co_await qm::gui::awaitOn(kit, std::move(operation));
}

}  // namespace QMUninstallRun
