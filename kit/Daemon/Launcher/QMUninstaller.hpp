#pragma once

// Removes what the system installed, as far as the user asks: the privileged
// .test routing, the trust in the local certificate authority, the
// command-line links with the daemon's login service, and the whole data
// folder (after stopping the database engines). Each chosen step reports its
// own outcome; a failing step does not stop the later ones.
//
// The routing, the certificate trust and the engines belong to other parts
// of the system; the uninstaller reaches them through the callables of
// `Platform`, so that the owner wires in its services and tests give
// recorders. The engines default to a database service over the state
// folder, the command-line step to the daemon installer.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Why the data folder was left alone, or not wholly deleted.
class QMUninstallError : public std::exception {
public:
    enum class Case {
        holdsHomeFolder,
        notAStateFolder,
        partlyDeleted,  // `leftovers` names what could not be removed
        enginesRunning,  // `leftovers` names the engines and the folders kept for them
    };
    QMUninstallError(Case kind, const std::filesystem::path& folder, const std::string& leftovers = {});
    Case kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Case kind_;
    std::string message_;
};

class QMUninstaller {
public:
    struct Options {
        bool disableRouting = false;     // remove the privileged .test routing
        bool removeCertificate = false;  // stop trusting the local certificate authority
        bool removeCLI = false;          // remove the command-line links and the daemon's login service
        bool deleteData = false;         // stop the engines and delete the whole data folder
    };

    struct StepResult {
        std::string step;
        bool succeeded = false;
        std::optional<std::string> detail;  // the error's text when it failed
        bool operator==(const StepResult&) const = default;
    };

    // An engine server working in a folder of the data folder.
    struct RunningEngine {
        std::string name;               // the engine's name ("Redis")
        int pid = 0;
        std::filesystem::path folder;  // its folder, relative to the data folder ("redis")
        bool operator==(const RunningEngine&) const = default;
    };
    // The engine servers working in the engines' folders of `dataRoot`.
    static std::vector<RunningEngine> enginesWorkingIn(const std::filesystem::path& dataRoot);

    struct Platform {
        // Stops PostgreSQL, MySQL and Redis under the data folder; never fails.
        std::function<boost::asio::awaitable<void>(std::filesystem::path dataRoot)> stopEngines;
        // Removes the .test routing with administrator rights; false when the
        // script did not finish (a cancelled prompt); throws when it cannot run.
        std::function<boost::asio::awaitable<bool>()> disableTestRouting;
        // Stops trusting the authority kept in the folder (its files stay); throws.
        std::function<void(const std::filesystem::path& sslFolder)> untrustCertificate;
        // Removes the login service and the command-line links in the folder.
        std::function<void(const std::filesystem::path& binDirectory)> removeCommandLineTools;
        // The engine servers still running from the data folder once they
        // were stopped (one still saving, left to finish); the default looks
        // at every process working in an engine's folder there.
        std::function<std::vector<RunningEngine>(const std::filesystem::path& dataRoot)> runningEngines;
    };

    static constexpr std::string_view routingStep = "Disable .test routing";
    static constexpr std::string_view certificateStep = "Remove HTTPS certificate";
    static constexpr std::string_view cliStep = "Remove CLI tools and login item";
    static constexpr std::string_view dataStep = "Delete app data";

    // Files only this system writes in its state folder; at least
    // `minimumMarkers` of them must be there before the folder is deleted.
    static const std::vector<std::string>& stateFolderMarkers();
    static constexpr std::size_t minimumMarkers = 2;

    // With the defaults above and nothing for the routing and the trust.
    QMUninstaller();
    explicit QMUninstaller(Platform platform);

    // The state folder (QM_STATE_DIR when set).
    static std::filesystem::path dataDirectory();

    // Performs the chosen steps in the fixed order and answers one result
    // per reported step. Never throws.
    boost::asio::awaitable<std::vector<StepResult>> run(Options options) const;

    // Deletes the data folder; nothing there is success. A symbolic link
    // there stands for the folder it leads to: that folder is checked and
    // deleted, then the link is removed (a link that leads nowhere is only
    // removed). Refuses "/", the home folder and its ancestors, and a folder
    // that holds fewer than two of the state folder's own files, naming the
    // folder a link leads to (QMUninstallError). Its own files are removed
    // last: when anything can't be removed, the rest goes, those files and
    // the folders on the way to what stayed remain, and the error names what
    // stayed (QMUninstallError, partlyDeleted). Other failures throw
    // std::filesystem::filesystem_error.
    // Folders named in `keep` (relative to the data folder: those of engines
    // still running from them) stay with the folder's own files, and the
    // rest goes.
    static void deleteDataDirectory(const std::filesystem::path& folder, const std::filesystem::path& home,
                                    const std::vector<std::filesystem::path>& keep = {});

private:
    Platform platform_;
};
