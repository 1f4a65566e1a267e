#pragma once

// Sends `.test` traffic on this machine to the system's own services. Three
// things need administrator rights:
//
// - the resolver sends every name under `.test` to the DNS responder: a
//   systemd-resolved drop-in (`DNS=127.0.0.1:<port>`, `Domains=~test`), or a
//   dnsmasq drop-in where resolved does not run;
// - the loopback interface carries the alias 127.0.0.86, to which the
//   responder resolves served names;
// - an nftables table of our own (`table ip quillmere`, a nat chain on the
//   output hook) sends 127.0.0.86:80 and :443 to the proxy's HTTP and HTTPS
//   ports on 127.0.0.1.
//
// Trusting the local certificate authority system-wide (for programs that read
// the system's bundle rather than the browsers' NSS database) is a root script
// of its own: it puts the CA's certificate into the bundle's local folder and
// rebuilds the bundle.
//
// One root script, run after one prompt, installs all three and a systemd
// system unit whose watchdog puts the alias and the table back at boot and
// whenever they go missing; a second script removes everything and hands the
// resolver back to whichever tool had it before. The probes answer from the
// installed files whether the routing is there and current.
//
// Every system path sits below `root` ("/" in use; tests give a temporary
// folder) and every program is run by the absolute path in `programs`.

#include "Core/Async.hpp"
#include "Platform/QMPrivilegedRunner.hpp"
#include "Services/Network/QMResolverRestore.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// No administrator prompt could be shown: no polkit agent or authority in this
// session, or no pkexec to ask with. The text names the cause and what to do.
class QMPrivilegedHelperError : public std::exception {
public:
    explicit QMPrivilegedHelperError(std::string problem)
        : message_("The administrator prompt couldn't be shown: " + std::move(problem)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// How a root script that changes one thing ran.
struct QMPrivilegedOutcome {
    enum class Kind {
        done,       // the script ran to its end
        cancelled,  // the user dismissed the administrator prompt
        refused,    // the prompt was answered, but the rights were not granted; `failure` says so
        noPrompt,   // no administrator prompt could be shown; `failure` says why and what to do
        failed,     // a step failed; `failure` names it and its cause
    };
    Kind kind = Kind::done;
    std::string failure;
    bool operator==(const QMPrivilegedOutcome&) const = default;
};

// How an enabling ran: whether it reached its end, and otherwise how the prompt
// went or which step failed and why (`failure`, empty for a cancelled prompt).
struct QMRoutingOutcome {
    bool succeeded = false;
    std::string failure;
    // Run without the prompt, the caller being root.
    bool ranAsRoot = false;
    QMPrivilegedOutcome::Kind kind = QMPrivilegedOutcome::Kind::failed;
};

struct QMRoutingPrograms {
    std::filesystem::path bash = "/bin/bash";
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path nft = "/usr/sbin/nft";
    std::filesystem::path ip = "/usr/sbin/ip";
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    std::filesystem::path ss = "/usr/bin/ss";
    std::filesystem::path kill = "/bin/kill";
    std::filesystem::path updateCACertificates = "/usr/sbin/update-ca-certificates";
};

struct QMPrivilegedHelperConfiguration {
    std::filesystem::path root = "/";
    QMRoutingPrograms programs;
    // The dnsmasq configuration of another local web tool that may serve
    // `.test` itself; none by default.
    std::optional<std::filesystem::path> foreignDnsmasqConfig;
    // Runs the root scripts; none means pkexec (or bash directly as root).
    std::shared_ptr<QMPrivilegedRunner> runner;
};

class QMPrivilegedHelper {
public:
    using Configuration = QMPrivilegedHelperConfiguration;

    static constexpr const char* watchdogVersionMarker = "# quillmere-watchdog: 3";
    static constexpr const char* resolverHeader = "# Quillmere — routes .test domains to local DNS server";
    static constexpr const char* unitName = "quillmere-routing.service";

    explicit QMPrivilegedHelper(Configuration configuration = Configuration());

    // Where things live, below the root.
    std::filesystem::path resolverFile() const;
    std::filesystem::path resolverBackup() const;
    std::filesystem::path pfAnchorFile() const;   // the nftables table file
    std::filesystem::path watchdogFile() const;
    std::filesystem::path pfLaunchDaemon() const;  // the watchdog's systemd unit
    // The local certificate authority in the system bundle's local folder.
    std::filesystem::path systemTrustFile() const;
    // systemd-resolved where it runs (its runtime folder exists), else dnsmasq.
    QMResolverFormat resolverFormat() const;

    // The resolver drop-in names 127.0.0.1 and exactly this port, and (with
    // dnsmasq) no drop-in of another tool routes `.test` itself.
    bool isResolverConfigured(std::uint16_t dnsPort) const;
    // Another dnsmasq configuration file (dnsmasq.conf or a drop-in beside ours)
    // sends `.test` somewhere of its own.
    bool foreignDnsmasqRoutesTest(std::uint16_t dnsPort) const;
    // A dnsmasq line that routes `.test` (server=, address= or local= naming it),
    // other than our own line for this port.
    static bool dnsmasqLineRoutesTest(std::string_view line, std::uint16_t dnsPort);
    // The port the resolver drop-in names; none without a readable drop-in
    // naming a server.
    std::optional<std::uint16_t> configuredResolverPort() const;
    // The table file and the watchdog unit both exist.
    bool isPFRedirectInstalled() const;
    // Installed, the table sends both alias ports on, and the watchdog carries
    // the current version marker.
    bool isPFRedirectCurrent() const;
    bool isTestRoutingEnabled(std::uint16_t dnsPort) const;
    // The system bundle's local folder holds exactly this certificate (PEM).
    bool isTrustedSystemWide(const std::string& pem) const;

    // True when the script ran to its end; false when it failed or the prompt
    // was cancelled or refused. Throws QMPrivilegedHelperError without a prompt
    // to show.
    qm::async<bool> enableTestRouting(std::uint16_t httpPort, std::uint16_t httpsPort, std::uint16_t dnsPort);
    // The same with the cause of a failure, also of a prompt that couldn't be
    // shown (never thrown here). A step that fails puts back what the steps
    // before it changed (files restored, services restarted on them).
    qm::async<QMRoutingOutcome> enableTestRoutingReporting(std::uint16_t httpPort, std::uint16_t httpsPort,
                                                           std::uint16_t dnsPort);
    // The failed step of a finished run with its message; empty when it succeeded
    // or did not run. A run that names no step is told as `script` failing.
    static std::string failureOf(const QMPrivilegedRun& run, std::string_view script = "the routing script");
    // How a run went, in the terms of QMPrivilegedOutcome.
    static QMPrivilegedOutcome outcomeOf(const QMPrivilegedRun& run, std::string_view script = "the routing script");
    // Begins the line in which the enable script names its failed step.
    static constexpr const char* failureMarker = "quillmere-routing: ";
    // Removes everything; true only when every essential step succeeded.
    qm::async<bool> disableTestRouting();
    // Puts the certificate (PEM, one certificate) into the system bundle and
    // rebuilds it. Throws std::invalid_argument for text that is not one PEM
    // certificate, std::system_error when the script cannot be run at all.
    qm::async<QMPrivilegedOutcome> trustSystemWide(std::string pem);
    // Ends a root-owned process with SIGTERM, provided it still listens on
    // the TCP port when the root script looks.
    qm::async<bool> terminateAsRoot(std::int32_t pid, std::uint16_t port);

    // The generated texts (without a final line feed where noted).
    static std::string anchorRules(std::uint16_t httpPort, std::uint16_t httpsPort);  // no final LF
    static bool anchorIsCurrent(const std::string& text);
    std::string watchdogScript() const;  // no final LF
    std::string resolverText(std::uint16_t dnsPort) const;
    std::string tableFileText(std::uint16_t httpPort, std::uint16_t httpsPort) const;
    std::string unitText() const;
    std::string enableScript(std::uint16_t httpPort, std::uint16_t httpsPort, std::uint16_t dnsPort) const;
    std::string disableScript(const std::optional<std::string>& restore) const;
    std::string terminateScript(std::int32_t pid, std::uint16_t port) const;
    std::string trustScript(const std::string& pem) const;

    // A text as one single-quoted shell word.
    static std::string sh(const std::string& text);

private:
    // Runs `work` on a thread of its own (it blocks on the prompt) and waits.
    static qm::async<bool> offThread(std::function<bool()> work);
    // Runs the script as root; throws QMPrivilegedHelperError without a prompt
    // to show.
    bool runPrivileged(const std::string& script) const;
    std::filesystem::path underRoot(const std::string& absolute) const;

    Configuration configuration_;
    std::shared_ptr<QMPrivilegedRunner> runner_;
};
