// The project's own commands (Fluent's migrate, queue workers, the developer's
// own): listed from the executable's help and run one at a time, always in the
// application process through the kit's command runner. They share SwiftPM's
// build lock with the server's build, so nothing runs while it builds.

#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "Services/Projects/Files/QMProjectDetector.hpp"
#include "ViewModels/QMProperty.hpp"

#include <QPointer>

namespace {

constexpr const char* buildingRefusal =
    "The project is building. Commands share SwiftPM's build lock, so this can run once the build finishes.";
constexpr const char* nothingListed =
    "This project's executable didn't list any commands. Only an app that registers them \u2014 Fluent's migrate, "
    "a Queues worker, your own \u2014 has any to list.";

// White space and line breaks cut from both ends.
std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    auto first = text.find_first_not_of(space);
    // Text of nothing but white space ends here; going on would call substr with npos, which
    // throws. Otherwise "  ok\n" gives first 2 and last 3, so two characters are kept: "ok".
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Words are parted by single blanks without quoting, so the result is a title to show and not a
// command line to run again.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

}  // namespace

// Filters a copy and leaves vaporCommands_ whole, which is why hasMigrateCommand can search the
// full list.
std::vector<QMVaporSubcommand> QMServerViewModel::runnableCommands() const {
    std::vector<QMVaporSubcommand> list;
    for (const auto& command : vaporCommands_)
        if (command.name != "serve" && command.name != "routes") list.push_back(command);
    return list;
}

bool QMServerViewModel::hasMigrateCommand() const {
    for (const auto& command : vaporCommands_)
        if (command.name == "migrate") return true;
    return false;
}

qm::async<QMSubprocess::Result> QMServerViewModel::runVapor(std::vector<std::string> arguments, QMProject project,
                                                            std::string target) {
    // The prepared answer for both early exits, no kit and a model gone during the toolchain
    // lookup. Callers get a failed result there, not an exception.
    QMSubprocess::Result failed;
    failed.status = -1;
    failed.launchFailed = true;
    if (!kit_) co_return failed;
    QPointer<QMServerViewModel> self(this);
    auto lookUp = toolchainPath(project);
    auto toolchain = co_await std::move(lookUp);
    if (!self) co_return failed;
    auto operation = QMVaporCommand::run(std::move(arguments), std::move(project), std::move(target),
                                         std::move(toolchain), commandTimeout);
    // Copied out of the member because the model may be destroyed while the command runs; nothing
    // after this line touches it.
    auto executor = *kit_;
    co_return co_await qm::gui::awaitOn(executor, std::move(operation));
}

qm::async<void> QMServerViewModel::discoverCommands(QMProject project, QMAppViewModel*) {
    // isDiscoveringCommands_ is set before the first suspension, so a second call made during the
    // wait stops here.
    if (isDiscoveringCommands_ || isBuildingOrStarting() || isUpdatingPackages_) co_return;
    setIsDiscoveringCommands(true);
    setCommandsError(std::nullopt);
    setDiscoveryStartedAt(qm::date::now());
    QPointer<QMServerViewModel> self(this);
    const auto target = QMProjectDetector().executableTargetName(project.path).value_or("App");
    QMSubprocess::Result result;
    try {
        auto run = runVapor({"--help"}, project, target);
        result = co_await std::move(run);
    } catch (const boost::system::system_error& error) {
        // Cancellation has to reach the caller, so it is thrown on once the discovery state is
        // reset. Other errors become a failed result and take the normal path below.
        if (error.code() == boost::asio::error::operation_aborted) {
            if (self) {
                setIsDiscoveringCommands(false);
                setDiscoveryStartedAt(std::nullopt);
            }
            throw;
        }
        result.status = -1;
        result.launchFailed = true;
    } catch (const std::exception&) {
        result.status = -1;
        result.launchFailed = true;
    }
    if (!self) co_return;
    // The output is parsed whatever the exit status, so a help text with commands in it counts
    // even from a run that failed.
    auto commands = QMVaporCommand::parseCommands(result.output);
    const bool none = commands.empty();
    setVaporCommands(std::move(commands));
    if (none) {
        // An empty list has two readings: a run that succeeded listed nothing, while a failed one
        // gets its failure message. The raw output is kept as the last run either way, titled "App
        // --help" for the target App.
        setCommandsError(result.succeeded() ? std::string(nothingListed) : QMVaporCommand::failureMessage(result));
        setLastCommandRun(CommandRun{target + " --help", trimmed(result.output), result.succeeded(), qm::date::now()});
    }
    setIsDiscoveringCommands(false);
    setDiscoveryStartedAt(std::nullopt);
}

qm::async<void> QMServerViewModel::runCommand(std::string name, std::vector<std::string> arguments, QMProject project,
                                              QMAppViewModel*) {
    if (runningCommand_) co_return;
    if (isBuildingOrStarting()) {
        // A refusal is recorded like a finished, unsuccessful run, so it appears where the output
        // would. runningCommand_ stays unset, and the command can be tried again after the build.
        setLastCommandRun(CommandRun{name, buildingRefusal, false, qm::date::now()});
        co_return;
    }
    setRunningCommand(name);
    QPointer<QMServerViewModel> self(this);
    std::vector<std::string> all{name};
    all.insert(all.end(), arguments.begin(), arguments.end());
    QMSubprocess::Result result;
    try {
        if (startLinkedDatabases) {
            // The copy keeps the callable alive in this frame while its coroutine is suspended,
            // even if the member is replaced or the model goes.
            auto hook = startLinkedDatabases;
            auto linked = hook(project);
            // The hook may answer with a changed project, so the target name and the run below
            // must use this one.
            project = co_await std::move(linked);
            if (!self) co_return;
        }
        const auto target = QMProjectDetector().executableTargetName(project.path).value_or("App");
        auto run = runVapor(all, project, target);
        result = co_await std::move(run);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) {
            if (self) setRunningCommand(std::nullopt);
            throw;
        }
        result.status = -1;
        result.launchFailed = true;
        // With no output from the command itself, the error's text stands in and is shown as the
        // output.
        result.output = error.what();
    } catch (const std::exception& error) {
        result.status = -1;
        result.launchFailed = true;
        result.output = error.what();
    }
    if (!self) co_return;
    // runVapor received a copy of the words, so they are still here for the title: migrate with
    // --yes becomes "migrate --yes". The result is stored before runningCommand_ is cleared, so
    // whoever reacts to the end of the run finds it.
    setLastCommandRun(CommandRun{joined(all), trimmed(result.output), result.succeeded(), qm::date::now()});
    setRunningCommand(std::nullopt);
}

// Replaces the whole command state from one value. The flags set here also feed the guards above:
// a state with a running command makes runCommand return at once.
void QMServerViewModel::showCommandsState(CommandsState state) {
    setVaporCommands(std::move(state.commands));
    setIsDiscoveringCommands(state.discovering);
    setDiscoveryStartedAt(std::move(state.discoveryStartedAt));
    setCommandsError(std::move(state.error));
    setRunningCommand(std::move(state.running));
    setLastCommandRun(std::move(state.lastRun));
}

// Like the setters below, hands the field and its change signal to assignProperty together; a
// direct write to the field would bypass the signal.
void QMServerViewModel::setVaporCommands(std::vector<QMVaporSubcommand> value) {
    qm::assignProperty(this, vaporCommands_, std::move(value), &QMServerViewModel::vaporCommandsChanged);
}
void QMServerViewModel::setIsDiscoveringCommands(bool value) {
    qm::assignProperty(this, isDiscoveringCommands_, value, &QMServerViewModel::isDiscoveringCommandsChanged);
}
void QMServerViewModel::setDiscoveryStartedAt(std::optional<QMDate> value) {
    qm::assignProperty(this, discoveryStartedAt_, std::move(value), &QMServerViewModel::discoveryStartedAtChanged);
}
void QMServerViewModel::setCommandsError(std::optional<std::string> value) {
    qm::assignProperty(this, commandsError_, std::move(value), &QMServerViewModel::commandsErrorChanged);
}
void QMServerViewModel::setRunningCommand(std::optional<std::string> value) {
    qm::assignProperty(this, runningCommand_, std::move(value), &QMServerViewModel::runningCommandChanged);
}
void QMServerViewModel::setLastCommandRun(std::optional<CommandRun> value) {
    qm::assignProperty(this, lastCommandRun_, std::move(value), &QMServerViewModel::lastCommandRunChanged);
}
