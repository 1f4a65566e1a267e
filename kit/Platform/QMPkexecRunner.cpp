#include "Platform/QMPkexecRunner.hpp"

#include "Core/Process/QMSpawnSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// pkexec's exit statuses: 126 when the prompt was dismissed, 127 when no
// authorisation could be obtained: refused, or no prompt could be shown.
constexpr int dismissedStatus = 126;
constexpr int notAuthorisedStatus = 127;

// The first non-blank line of a text, trimmed, that is not a line of
// pkexec's own password prompt in a terminal (its banners and its helper's
// complaints come before the message that says how the request ended).
std::string firstLine(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto line = text.substr(start, end - start);
        start = end + 1;
        auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (line.starts_with("==== ") || line.starts_with("polkit-agent-helper-1:") || line == "Password:") continue;
        return line;
    }
    return {};
}

constexpr std::string_view agentAdvice =
    "Start your desktop\u2019s polkit authentication agent (such as lxpolkit, polkit-gnome or polkit-kde-agent; "
    "openbox and other bare window managers need one in their autostart), then try again.";

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int i) {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
    }
};

}  // namespace

std::function<bool()>& QMPkexecRunner::terminalCheck() {
    static std::function<bool()> check;
    return check;
}

bool QMPkexecRunner::asksInTerminal() {
    if (const auto& check = terminalCheck()) return check();
    if (::geteuid() == 0) return false;
    // pkexec asks in the controlling terminal when no agent of the desktop's
    // answers; a program started from a terminal has one.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return false;
    ::close(tty);
    return true;
}

QMPkexecRunner::QMPkexecRunner(Programs programs, std::function<bool()> isRoot)
    : programs_(std::move(programs)), isRoot_(std::move(isRoot)) {
    if (!isRoot_) isRoot_ = [] { return geteuid() == 0; };
}

QMPrivilegedRun QMPkexecRunner::run(const std::string& script) {
    const bool direct = isRoot_();
    std::vector<std::string> arguments;
    std::filesystem::path program;
    if (direct) {
        program = programs_.bash;
        arguments = {programs_.bash.string(), "-s"};
    } else {
        program = programs_.pkexec;
        arguments = {programs_.pkexec.string(), programs_.bash.string(), "-s"};
    }

    Pipe input, output;
    qm::spawn::Setup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, input.fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output.fds[1], STDERR_FILENO);
    auto environment = qm::spawn::environmentWith({});
    auto argv = qm::spawn::pointers(arguments);
    auto envp = qm::spawn::pointers(environment);
    pid_t pid = 0;
    int error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (error != 0 && !direct) {
        QMPrivilegedRun missing;
        missing.outcome = QMPrivilegedRun::Outcome::noPrompt;
        missing.status = -1;
        missing.problem = "pkexec couldn't be started (" + program.string() + ": " +
                          std::generic_category().message(error) +
                          "). Install polkit's pkexec (the Debian package pkexec), then try again.";
        return missing;
    }
    if (error != 0) throw std::system_error(error, std::generic_category(), "Could not start " + program.string());
    input.closeEnd(0);
    output.closeEnd(1);
    // Our end of the script's pipe never blocks: each write takes what fits.
    fcntl(input.fds[1], F_SETFL, fcntl(input.fds[1], F_GETFL) | O_NONBLOCK);

    // Feed the script while collecting what the child prints, so that
    // neither side waits on a full pipe.
    // A child that ends without reading all of its script must not end this
    // process: the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    QMPrivilegedRun result;
    result.prompted = !direct;
    std::size_t written = 0;
    if (script.empty()) input.closeEnd(1);
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {output.fds[0], POLLIN, 0};
        if (input.fds[1] >= 0) fds[count++] = {input.fds[1], POLLOUT, 0};
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            auto n = write(input.fds[1], script.data() + written, script.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = script.size();
            if (written >= script.size()) input.closeEnd(1);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            auto n = read(output.fds[0], buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
            if (n > 0 && result.output.size() < outputLimit)
                result.output.append(buffer, std::min<std::size_t>(n, outputLimit - result.output.size()));
        }
    }
    input.closeEnd(1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!direct) classify(result);
    return result;
}

void QMPkexecRunner::classify(QMPrivilegedRun& run) {
    using Outcome = QMPrivilegedRun::Outcome;
    if (run.status == dismissedStatus) {
        run.outcome = Outcome::cancelled;
        return;
    }
    if (run.status != notAuthorisedStatus) return;
    // pkexec's own messages come before anything the script could print.
    const std::string said = firstLine(run.output);
    const bool asOther = said.starts_with("Error executing command as another user");
    auto says = [&](std::string_view text) { return said.find(text) != std::string::npos; };
    if (asOther && says("Request dismissed")) {
        run.outcome = Outcome::cancelled;
    } else if (asOther && says("Not authorized")) {
        run.outcome = Outcome::refused;
        run.problem = said;
    } else if (asOther && says("No authentication agent")) {
        run.outcome = Outcome::noPrompt;
        run.problem = "no polkit authentication agent runs in this session to ask for the password (pkexec: " + said +
                      "). " + std::string(agentAdvice);
    } else if (said.starts_with("Error creating textual authentication agent") ||
               said.starts_with("Error registering local authentication agent")) {
        // No agent of the desktop's, and no terminal for pkexec's own prompt.
        run.outcome = Outcome::noPrompt;
        run.problem = "no polkit authentication agent runs in this session to ask for the password, and there is no "
                      "terminal to ask in (pkexec: " + said + "). " + std::string(agentAdvice);
    } else if (said.starts_with("Error getting authority")) {
        run.outcome = Outcome::noPrompt;
        run.problem = "polkit couldn't be reached (pkexec: " + said +
                      "). Make sure the polkit service runs (systemctl start polkit), then try again.";
    } else if (said.starts_with("Error checking for authorization") || said.starts_with("pkexec must be setuid root") ||
               said.starts_with("Refusing to render service") || said.starts_with("Cannot run program") ||
               said.starts_with("Cannot determine user of subject") || asOther) {
        run.outcome = Outcome::noPrompt;
        run.problem = "pkexec couldn't ask for the administrator password (pkexec: " + said + ").";
    }
}
