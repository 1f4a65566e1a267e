#include "Services/Network/QMPrivilegedHelper.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Text/QMText.hpp"
#include "Platform/QMPkexecRunner.hpp"

#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// One bound of 65,536 for every file read here: the nftables table, the watchdog script and
// foreign dnsmasq files as well as the drop-ins.
constexpr std::size_t drop_inLimit = 64 * 1024;
// Goes between single quotes and gets a numbered suffix when taken, so it must stay a plain word
// without quotes or blanks.
constexpr const char* hereDocEnd = "QUILLMERE_END";

// The error code is dropped, so a caller learns only that there is no text, not why, and treats
// that as nothing being installed.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::error_code error;
    return qm::file::readBounded(path, drop_inLimit, error);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A path written into a unit file or a script as it stands: systemd splits
// ExecStart at white space, so only plain paths are taken.
void requirePlainPath(const std::filesystem::path& path) {
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they
    // would be negative and fall under the first test. That test covers the space, tab and line
    // feed; '%' starts a systemd specifier and '$' a variable.
    for (unsigned char c : path.native())
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$')
            throw std::invalid_argument("The path " + path.string() + " cannot be written into the routing unit.");
}

// The end word of a quoted here-document holding `text`: one that is no line
// of the text, so that no line of it can end the document early.
std::string hereDocumentEnd(const std::string& text) {
    // A text with the line QUILLMERE_END gets QUILLMERE_END_1, and if that is a line too,
    // QUILLMERE_END_2.
    std::string word = hereDocEnd;
    // The line feed put in front lets the first line match like the others; the second test finds
    // a last line that has no line feed of its own.
    for (int n = 1; ("\n" + text).find("\n" + word + "\n") != std::string::npos ||
                    ("\n" + text).ends_with("\n" + word);
         ++n)
        word = std::string(hereDocEnd) + "_" + std::to_string(n);
    return word;
}

// The body of a here-document: the text, ended by a line feed.
std::string hereDocumentBody(const std::string& text, const std::string& end) {
    // Without the added line feed the end word would join the last line and the document would not
    // end there: "a" becomes "a", line feed, end word. An empty text gets none, so the file
    // written is empty.
    return text + (text.empty() || text.back() == '\n' ? "" : "\n") + end + "\n";
}

// "cat > file.new <<'END' ... END", then the mode and the rename into place.
std::string installLines(const std::string& target, const std::string& text, const char* mode) {
    // The new file lies beside the target, so the move is a rename within one directory: a reader
    // sees the old file or the whole new one, and a failed write leaves the target as it was.
    std::string quoted = QMPrivilegedHelper::sh(target + ".new");
    auto end = hereDocumentEnd(text);
    // The end word is quoted, which keeps bash from expanding anything in the text; the `$` signs
    // of a script installed this way arrive unchanged.
    return "cat > " + quoted + " <<'" + end + "'\n" + hereDocumentBody(text, end) + "chmod " + mode + " " + quoted +
           "\n" + "mv -f " + quoted + " " + QMPrivilegedHelper::sh(target) + "\n";
}

}  // namespace

// runner_ is taken from the member because the parameter has been moved from by then. This relies
// on configuration_ being declared before runner_, as members are initialised in declaration
// order.
QMPrivilegedHelper::QMPrivilegedHelper(Configuration configuration)
    : configuration_(std::move(configuration)), runner_(configuration_.runner) {
    // A runner given in the configuration is used as it is; the pkexec one is made only when there
    // is none.
    if (!runner_)
        runner_ = std::make_shared<QMPkexecRunner>(
            QMPkexecRunner::Programs{configuration_.programs.bash, configuration_.programs.pkexec});
}

// The path must begin with a slash, which is dropped because joining an absolute path would
// discard the root: root /tmp/r and /etc/x give /tmp/r/etc/x. An empty string makes substr throw.
std::filesystem::path QMPrivilegedHelper::underRoot(const std::string& absolute) const {
    return configuration_.root / absolute.substr(1);
}

// The choice is made at the time of the call, so the path can change between two calls when the
// system's resolver does.
std::filesystem::path QMPrivilegedHelper::resolverFile() const {
    return resolverFormat() == QMResolverFormat::dnsmasq ? underRoot("/etc/dnsmasq.d/quillmere.conf")
                                                         : underRoot("/etc/systemd/resolved.conf.d/quillmere.conf");
}

// Derived from resolverFile(), so each resolver has its own backup beside its own drop-in.
std::filesystem::path QMPrivilegedHelper::resolverBackup() const {
    return resolverFile().string() + ".quillmere-backup";
}

// Holds an nftables table, whatever the method's name says. Enabling loads it, the watchdog loads
// it again when the table is gone, and disabling removes it.
std::filesystem::path QMPrivilegedHelper::pfAnchorFile() const { return underRoot("/etc/quillmere/routing.nft"); }

std::filesystem::path QMPrivilegedHelper::watchdogFile() const {
    return underRoot("/usr/local/libexec/quillmere/routing-watchdog");
}

// A systemd unit file; its file name must equal the unitName that the scripts pass to systemctl.
std::filesystem::path QMPrivilegedHelper::pfLaunchDaemon() const {
    return underRoot(std::string("/etc/systemd/system/") + unitName);
}

// A failed look at the directory counts as its absence, so dnsmasq is the answer whenever
// systemd-resolved's runtime directory is not found, even if dnsmasq is not there either.
QMResolverFormat QMPrivilegedHelper::resolverFormat() const {
    std::error_code error;
    return std::filesystem::is_directory(underRoot("/run/systemd/resolve"), error) ? QMResolverFormat::systemdResolved
                                                                                   : QMResolverFormat::dnsmasq;
}

// Gives the port the drop-in names without asking who wrote the file or which address stands
// beside it; isResolverConfigured is the stricter question.
std::optional<std::uint16_t> QMPrivilegedHelper::configuredResolverPort() const {
    auto text = readSmallFile(resolverFile());
    if (!text) return std::nullopt;
    auto server = QMResolverRestore::nameserverFromResolverFile(*text);
    if (!server) return std::nullopt;
    return server->port;
}

bool QMPrivilegedHelper::isResolverConfigured(std::uint16_t dnsPort) const {
    auto text = readSmallFile(resolverFile());
    if (!text) return false;
    auto server = QMResolverRestore::nameserverFromResolverFile(*text);
    // Address and port must both match: a drop-in for port 5353 does not count when the responder
    // now listens on 5354, and routing has to be enabled again.
    if (!server || server->address != "127.0.0.1" || server->port != dnsPort) return false;
    // dnsmasq reads every drop-in: another tool's that routes .test itself makes
    // the names resolve elsewhere, as when the resolver is another tool's.
    return resolverFormat() != QMResolverFormat::dnsmasq || !foreignDnsmasqRoutesTest(dnsPort);
}

bool QMPrivilegedHelper::dnsmasqLineRoutesTest(std::string_view line, std::uint16_t dnsPort) {
    line = qm::text::trimBlanks(line);
    if (line.empty() || line.front() == '#') return false;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const auto key = qm::text::trimBlanks(line.substr(0, equals));
    if (key != "server" && key != "address" && key != "local") return false;
    auto value = qm::text::trimBlanks(line.substr(equals + 1));
    if (value.empty() || value.front() != '/') return false;
    const auto last = value.rfind('/');
    // With a single slash, as in "/test", there is no closed domain list: last is 0, the domains
    // are empty and the line does not count.
    const auto domains = value.substr(1, last == 0 ? 0 : last - 1);
    const auto target = value.substr(last + 1);
    bool namesTest = false;
    // The domains are taken one by one between slashes; the last has no slash after it, which ends
    // the loop. An empty list makes one pass with an empty domain.
    for (std::size_t start = 0; start <= domains.size();) {
        const auto slash = domains.find('/', start);
        auto domain = domains.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // ".test" and "test" are treated as the same domain, in upper or lower case.
        if (domain.starts_with('.')) domain.remove_prefix(1);
        if (qm::text::asciiLowercased(domain) == "test") namesTest = true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // A copy of our own line routes .test where we do.
    return namesTest && !(key == "server" && target == "127.0.0.1#" + std::to_string(dnsPort));
}

// Looks through the main configuration and the files beside our drop-in. A file that cannot be
// read counts as routing nothing.
bool QMPrivilegedHelper::foreignDnsmasqRoutesTest(std::uint16_t dnsPort) const {
    std::vector<std::filesystem::path> files{underRoot("/etc/dnsmasq.conf")};
    std::error_code error;
    // The forms taking an error code are used for both opening and stepping, so a missing or
    // unreadable folder ends the search quietly and the files gathered so far are still examined.
    for (std::filesystem::directory_iterator it(resolverFile().parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const auto& path = it->path();
        // Our drop-in and its backup are left out because they are not in force as another tool's
        // rule; ".new" is also the suffix installLines gives a file before its rename.
        const auto name = path.filename().string();
        // dnsmasq leaves out the package manager's leftovers.
        if (path == resolverFile() || path == resolverBackup() || name.ends_with(".dpkg-dist") ||
            name.ends_with(".dpkg-old") || name.ends_with(".dpkg-new") || name.ends_with(".new"))
            continue;
        files.push_back(path);
    }
    for (const auto& file : files) {
        auto text = readSmallFile(file);
        if (!text) continue;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);)
            if (dnsmasqLineRoutesTest(line, dnsPort)) return true;
    }
    return false;
}

// Looks only at the two files. Whether the table is loaded or the watchdog is running is not
// asked.
bool QMPrivilegedHelper::isPFRedirectInstalled() const {
    return std::filesystem::exists(pfAnchorFile()) && std::filesystem::exists(pfLaunchDaemon());
}

bool QMPrivilegedHelper::isPFRedirectCurrent() const {
    if (!isPFRedirectInstalled()) return false;
    auto table = readSmallFile(pfAnchorFile());
    auto watchdog = readSmallFile(watchdogFile());
    if (!table || !watchdog) return false;
    // The line feed after the marker makes the match end with the line; without it a marker ending
    // in 1 would also be found in one ending in 10.
    return anchorIsCurrent(*table) && contains(*watchdog, std::string(watchdogVersionMarker) + "\n");
}

bool QMPrivilegedHelper::isTestRoutingEnabled(std::uint16_t dnsPort) const {
    return isResolverConfigured(dnsPort) && isPFRedirectCurrent();
}

std::string QMPrivilegedHelper::anchorRules(std::uint16_t httpPort, std::uint16_t httpsPort) {
    return "table ip quillmere {\n"
           "\tchain output {\n"
           "\t\ttype nat hook output priority -100; policy accept;\n"
           "\t\tip daddr 127.0.0.86 tcp dport 80 dnat to 127.0.0.1:" + std::to_string(httpPort) + "\n"
           "\t\tip daddr 127.0.0.86 tcp dport 443 dnat to 127.0.0.1:" + std::to_string(httpsPort) + "\n"
           "\t}\n"
           "}";
}

// The proxy ports are not compared: each searched text stops at the colon before the port, so a
// table made for other ports still counts as current.
bool QMPrivilegedHelper::anchorIsCurrent(const std::string& text) {
    return contains(text, "table ip quillmere {") && contains(text, "ip daddr 127.0.0.86 tcp dport 80 dnat to 127.0.0.1:") &&
           contains(text, "ip daddr 127.0.0.86 tcp dport 443 dnat to 127.0.0.1:");
}

std::string QMPrivilegedHelper::tableFileText(std::uint16_t httpPort, std::uint16_t httpsPort) const {
    // Declaring the table before deleting it makes the file apply the same
    // way whether the table is loaded or not: one table, replaced at once.
    return "#!" + configuration_.programs.nft.string() + " -f\n"
           "# Quillmere — sends 127.0.0.86:80/443 to the proxy on 127.0.0.1\n"
           "table ip quillmere\n"
           "delete table ip quillmere\n" +
           anchorRules(httpPort, httpsPort) + "\n";
}

// The loop has no `set -e`, so a failed repair is simply tried again two seconds later. An
// installed copy is judged by its marker line alone; a changed script needs a changed marker, or
// older copies keep counting as current.
std::string QMPrivilegedHelper::watchdogScript() const {
    const auto ip = sh(configuration_.programs.ip.string());
    const auto nft = sh(configuration_.programs.nft.string());
    return "#!/bin/bash\n" + std::string(watchdogVersionMarker) + "\n" +
           "# Quillmere routing watchdog — keeps 127.0.0.86:80/443 sent to the proxy:\n"
           "# puts the loopback alias and the nftables table back whenever they are\n"
           "# missing (at boot, after a firewall reload, after someone flushed them).\n"
           "while true; do\n"
           "  if ! " + ip + " -4 addr show dev lo | grep -qw 'inet 127.0.0.86/32'; then\n"
           "    " + ip + " addr add 127.0.0.86/32 dev lo 2>/dev/null\n"
           "  fi\n"
           "  if ! " + nft + " list table ip quillmere >/dev/null 2>&1; then\n"
           "    " + nft + " -f " + sh(pfAnchorFile().string()) + " 2>/dev/null\n"
           "  fi\n"
           "  sleep 2\n"
           "done";
}

// Throws for a path that cannot stand in ExecStart. enableScript calls this while it builds its
// text, so the error comes before anything has been run.
std::string QMPrivilegedHelper::unitText() const {
    requirePlainPath(configuration_.programs.bash);
    requirePlainPath(watchdogFile());
    return "[Unit]\n"
           "Description=Quillmere .test routing watchdog\n"
           "Wants=network-pre.target\n"
           "After=network-pre.target nftables.service\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + configuration_.programs.bash.string() + " " + watchdogFile().string() + "\n"
           "Restart=always\n"
           "RestartSec=2\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string QMPrivilegedHelper::resolverText(std::uint16_t dnsPort) const {
    const std::string header = std::string(resolverHeader) + "\n";
    if (resolverFormat() == QMResolverFormat::dnsmasq)
        return header + "server=/test/127.0.0.1#" + std::to_string(dnsPort) + "\n";
    return header + "[Resolve]\nDNS=127.0.0.1:" + std::to_string(dnsPort) + "\nDomains=~test\n";
}

// Builds the whole installation as one script, so one run either completes or puts back what it
// did. A foreign drop-in is copied aside only while no backup exists, so enabling again does not
// replace the first copy.
std::string QMPrivilegedHelper::enableScript(std::uint16_t httpPort, std::uint16_t httpsPort,
                                             std::uint16_t dnsPort) const {
    const auto& programs = configuration_.programs;
    const auto systemctl = sh(programs.systemctl.string());
    const auto nft = sh(programs.nft.string());
    const auto ip = sh(programs.ip.string());
    // Left unquoted because installLines quotes its target itself; the other uses wrap it in sh().
    // `table` is quoted here already and must not be quoted twice.
    const auto resolver = resolverFile().string();
    const auto table = sh(pfAnchorFile().string());
    // Goes unquoted into commands and into a single-quoted step text, so it must stay a plain
    // service name.
    const auto resolverService = std::string(resolverFormat() == QMResolverFormat::dnsmasq ? "dnsmasq" : "systemd-resolved");
    // An undo action, run in reverse order when a later step fails.
    auto later = [](const std::string& action) { return "later " + sh(action) + "\n"; };
    // Undo actions are recorded before the change they reverse and run last to first. That is why
    // the restart is recorded before the `keep` lines: on failure the files return first and the
    // service then restarts on them, and `folder` comes earlier still so that its rmdir finds the
    // directory emptied. finish reads the actions line by line, so each must be a single line. The
    // alias is removed again only if this run set out to add it. `step` must be set before each
    // stage, as failureOf reports its text.
    return "#!/bin/bash\n"
           "set -e\n"
           "\n"
           "# When a step fails, everything done before it is put back: the files as they\n"
           "# were, the services restarted on them. The failed step is reported.\n"
           "undo=\"$(mktemp -d)\"\n"
           "kept=0\n"
           "step='starting'\n"
           "later() { printf '%s\\n' \"$1\" >> \"$undo/actions\"; }\n"
           "keep() {\n"
           "  kept=$((kept + 1))\n"
           "  if [ -e \"$1\" ]; then\n"
           "    cp -p \"$1\" \"$undo/$kept\"\n"
           "    later \"mv -f $(printf %q \"$undo/$kept\") $(printf %q \"$1\")\"\n"
           "  else\n"
           "    later \"rm -f $(printf %q \"$1\")\"\n"
           "  fi\n"
           "}\n"
           "folder() {\n"
           "  local at=\"$1\" missing=()\n"
           "  while [ ! -d \"$at\" ]; do missing+=(\"$at\"); at=\"$(dirname \"$at\")\"; done\n"
           "  mkdir -p \"$1\"\n"
           "  for ((i = ${#missing[@]} - 1; i >= 0; i--)); do later \"rmdir $(printf %q \"${missing[i]}\")\"; done\n"
           "}\n"
           "finish() {\n"
           "  status=$?\n"
           "  trap - EXIT\n"
           "  if [ \"$status\" -ne 0 ]; then\n"
           "    echo \"" + std::string(failureMarker) + "$step failed (exit status $status)\" >&2\n"
           "    if [ -f \"$undo/actions\" ]; then\n"
           "      tac \"$undo/actions\" | while IFS= read -r action; do eval \"$action\" >/dev/null 2>&1 || true; done\n"
           "    fi\n"
           "  fi\n"
           "  rm -rf \"$undo\"\n"
           "  exit \"$status\"\n"
           "}\n"
           "trap finish EXIT\n"
           "\n"
           "# 1. Resolver — keep a copy of a .test drop-in that is not ours, so that\n"
           "#    disabling can hand .test back to it instead of leaving it without DNS.\n"
           "step='installing the resolver drop-in'\n"
           "folder " + sh(resolverFile().parent_path().string()) + "\n" +
           later(systemctl + " restart " + resolverService) +
           "keep " + sh(resolver) + "\n"
           "keep " + sh(resolverBackup().string()) + "\n"
           "if [ -f " + sh(resolver) + " ] && ! grep -qxF " + sh(resolverHeader) + " " + sh(resolver) +
           " && [ ! -f " + sh(resolverBackup().string()) + " ]; then\n"
           "  cp " + sh(resolver) + " " + sh(resolverBackup().string()) + "\n"
           "fi\n" +
           installLines(resolver, resolverText(dnsPort), "644") +
           "step='restarting " + resolverService + "'\n" +
           systemctl + " restart " + resolverService + "\n"
           "\n"
           "# 2. nftables table: checked first, then loaded in one step.\n"
           "step='installing the nftables table'\n"
           "folder " + sh(pfAnchorFile().parent_path().string()) + "\n" +
           later("if [ -f " + table + " ]; then " + nft + " -f " + table + "; else " + nft +
                 " delete table ip quillmere; fi") +
           "keep " + table + "\n" +
           installLines(pfAnchorFile().string(), tableFileText(httpPort, httpsPort), "644") +
           "step='checking the nftables table'\n" +
           nft + " -c -f " + table + "\n" +
           "step='loading the nftables table'\n" +
           nft + " -f " + table + "\n"
           "\n"
           "# 3. Loopback alias.\n"
           "step='adding the loopback alias 127.0.0.86'\n"
           "if ! " + ip + " -4 addr show dev lo | grep -qw 'inet 127.0.0.86/32'; then\n"
           "  " + later(ip + " addr del 127.0.0.86/32 dev lo") +
           "  " + ip + " addr add 127.0.0.86/32 dev lo\n"
           "fi\n"
           "\n"
           "# 4. Watchdog unit: puts the alias and the table back at boot and when\n"
           "#    they go missing. Stop an older one first so that a replaced script\n"
           "#    takes effect.\n"
           "step='installing the routing watchdog'\n" +
           later(systemctl + " daemon-reload; if [ -f " + sh(pfLaunchDaemon().string()) + " ]; then " + systemctl +
                 " enable --now " + unitName + "; fi") +
           systemctl + " disable --now " + unitName + " 2>/dev/null || true\n"
           "folder " + sh(watchdogFile().parent_path().string()) + "\n"
           "keep " + sh(watchdogFile().string()) + "\n" +
           installLines(watchdogFile().string(), watchdogScript() + "\n", "755") +
           "chown root:root " + sh(watchdogFile().string()) + "\n" +
           "folder " + sh(pfLaunchDaemon().parent_path().string()) + "\n"
           "keep " + sh(pfLaunchDaemon().string()) + "\n" +
           installLines(pfLaunchDaemon().string(), unitText(), "644") +
           "step='starting the routing watchdog'\n" +
           systemctl + " daemon-reload\n" +
           systemctl + " enable --now " + unitName;
}

// Unlike enableScript this has no `set -e`: each step runs whatever happened before, and only
// failures around the resolver or the table make the exit status 1. With a text in `restore` the
// drop-in is replaced by it, without one it is deleted.
std::string QMPrivilegedHelper::disableScript(const std::optional<std::string>& restore) const {
    const auto& programs = configuration_.programs;
    const auto systemctl = sh(programs.systemctl.string());
    const auto nft = sh(programs.nft.string());
    const auto resolver = sh(resolverFile().string());
    const auto resolverService = resolverFormat() == QMResolverFormat::dnsmasq ? "dnsmasq" : "systemd-resolved";
    std::string handBack;
    if (restore) {
        const auto fresh = sh(resolverFile().string() + ".new");
        // The text is another tool's and may hold any line, so the end word is chosen against it.
        auto end = hereDocumentEnd(*restore);
        // The here-document belongs to the braces, so cat inside them reads it as standard input,
        // and its body has to start on the very next line. A failure anywhere in the chain before
        // the rename leaves the present drop-in in place and sets `failed`.
        handBack = "mkdir -p " + sh(resolverFile().parent_path().string()) + " && { cat > " + fresh + " && chmod 644 " + fresh + " && mv -f " + fresh + " " + resolver + "; } <<'" +
                   end + "' || failed=1\n" + hereDocumentBody(*restore, end);
    } else {
        // `rm -f` succeeds when the file is already gone, so disabling twice is not a failure
        // here.
        handBack = "rm -f " + resolver + " || failed=1\n";
    }
    // The watchdog has to stop first: left running, it would put the alias and the table back
    // within about two seconds. The table is deleted only if it is listed, because deleting a
    // missing one fails and would set `failed`.
    return "#!/bin/bash\n"
           "# Removes as much as it can; fails when the resolver or the table stayed.\n"
           "failed=0\n" +
           systemctl + " disable --now " + unitName + " 2>/dev/null || true\n"
           "rm -f " + sh(pfLaunchDaemon().string()) + " " + sh(watchdogFile().string()) + "\n" +
           systemctl + " daemon-reload 2>/dev/null || true\n"
           "# Hand .test DNS back to whoever had it (checked to answer), or remove it.\n" +
           handBack +
           "rm -f " + sh(resolverBackup().string()) + "\n" +
           systemctl + " restart " + resolverService + " || failed=1\n"
           "if " + nft + " list table ip quillmere >/dev/null 2>&1; then\n"
           "  " + nft + " delete table ip quillmere || failed=1\n"
           "fi\n"
           "rm -f " + sh(pfAnchorFile().string()) + "\n" +
           sh(programs.ip.string()) + " addr del 127.0.0.86/32 dev lo 2>/dev/null || true\n"
           "exit $failed";
}

std::string QMPrivilegedHelper::terminateScript(std::int32_t pid, std::uint16_t port) const {
    // For kill, 0 and negative numbers mean process groups, and 1 is the init process; none of
    // them may reach the script.
    if (pid <= 1) throw std::invalid_argument("There is no process " + std::to_string(pid) + " to end.");
    const auto number = std::to_string(pid);
    // The check runs inside the script, after any prompt, because the process may have ended
    // meanwhile. The comma closes the number: 12 matches "pid=12," but not "pid=123,". A process
    // that no longer listens gives exit status 1.
    return "#!/bin/bash\n"
           "# Only a process that still listens on the port is ended.\n"
           "if " + sh(configuration_.programs.ss.string()) + " -Hltnp 'sport = :" + std::to_string(port) +
           "' | grep -q 'pid=" + number + ",'; then\n"
           "  " + sh(configuration_.programs.kill.string()) + " " + number + "\n"
           "else\n"
           "  exit 1\n"
           "fi";
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'. Empty
// text gives '', still one argument.
std::string QMPrivilegedHelper::sh(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Only a missing prompt throws; a refusal, a cancelled prompt and a failed script all come back as
// false.
bool QMPrivilegedHelper::runPrivileged(const std::string& script) const {
    auto run = runner_->run(script);
    if (run.outcome == QMPrivilegedRun::Outcome::noPrompt) throw QMPrivilegedHelperError(run.problem);
    return run.succeeded();
}

qm::async<bool> QMPrivilegedHelper::offThread(std::function<bool()> work) {
    // The qualification is needed: a bare offThread would find this member and call itself.
    co_return co_await qm::offThread(std::move(work));
}

// The short form of enableTestRoutingReporting: a missing prompt becomes an exception, and the
// other failures shrink to false.
qm::async<bool> QMPrivilegedHelper::enableTestRouting(std::uint16_t httpPort, std::uint16_t httpsPort,
                                                      std::uint16_t dnsPort) {
    auto outcome = co_await enableTestRoutingReporting(httpPort, httpsPort, dnsPort);
    if (outcome.kind == QMPrivilegedOutcome::Kind::noPrompt) throw QMPrivilegedHelperError(outcome.failure);
    co_return outcome.succeeded;
}

QMPrivilegedOutcome QMPrivilegedHelper::outcomeOf(const QMPrivilegedRun& run, std::string_view script) {
    using Kind = QMPrivilegedOutcome::Kind;
    switch (run.outcome) {
        case QMPrivilegedRun::Outcome::noPrompt: return {Kind::noPrompt, run.problem};
        case QMPrivilegedRun::Outcome::refused: return {Kind::refused, run.problem};
        case QMPrivilegedRun::Outcome::cancelled: return {Kind::cancelled, {}};
        case QMPrivilegedRun::Outcome::finished: break;
    }
    // A default-made outcome stands for success, so its defaults must keep that meaning.
    if (run.succeeded()) return {};
    return {Kind::failed, failureOf(run, script)};
}

// Output "Error: no such file" followed by a marker line for "loading the nftables table failed
// (exit status 1)" gives "loading the nftables table failed (exit status 1): Error: no such file".
// Empty for a run that did not finish or that ended with status 0.
std::string QMPrivilegedHelper::failureOf(const QMPrivilegedRun& run, std::string_view script) {
    if (run.outcome != QMPrivilegedRun::Outcome::finished || run.status == 0) return {};
    // The marker line names the failed step; the line before it is usually the
    // failing program's own message.
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    // Blank lines are dropped so that the entry before the marker is the last one with words in
    // it.
    for (std::string line; std::getline(in, line);)
        if (!qm::text::trimBlanks(line).empty()) lines.push_back(std::string(qm::text::trimBlanks(line)));
    // Searches from the end, so the last marker line wins. The index is compared before it is
    // lowered, which lets the unsigned count reach 0 and stop.
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (!lines[i].starts_with(failureMarker)) continue;
        std::string cause = lines[i].substr(std::string_view(failureMarker).size());
        if (i > 0 && !lines[i - 1].starts_with(failureMarker)) cause += ": " + lines[i - 1];
        return cause;
    }
    // Reached when no marker was printed, as with scripts that do not write one; the caller's name
    // for the script takes the place of the step.
    return std::string(script) + " failed (exit status " + std::to_string(run.status) + ")";
}

qm::async<QMRoutingOutcome> QMPrivilegedHelper::enableTestRoutingReporting(std::uint16_t httpPort,
                                                                         std::uint16_t httpsPort,
                                                                         std::uint16_t dnsPort) {
    // Built before the work is queued, so a path that unitText rejects throws without the runner
    // being called.
    auto script = enableScript(httpPort, httpsPort, dnsPort);
    std::function<QMRoutingOutcome()> work = [this, script] {
        auto run = runner_->run(script);
        auto outcome = outcomeOf(run);
        // Moving the failure text out leaves outcome.kind untouched, so it can still be read in
        // the same expression.
        return QMRoutingOutcome{run.succeeded(), std::move(outcome.failure), !run.prompted, outcome.kind};
    };
    co_return co_await qm::offThread(std::move(work));
}

qm::async<bool> QMPrivilegedHelper::disableTestRouting() {
    std::function<bool()> work = [this] {
        // The probes of the restore choice run here, before any prompt.
        auto backup = readSmallFile(resolverBackup());
        std::optional<std::string> foreign;
        if (configuration_.foreignDnsmasqConfig) foreign = readSmallFile(*configuration_.foreignDnsmasqConfig);
        // The backup and the other tool's configuration are the two candidates. When neither is
        // chosen, `restore` is empty and disableScript deletes the drop-in.
        auto restore = QMResolverRestore::resolverToRestore(backup, foreign, QMResolverRestore::probe, resolverFormat());
        return runPrivileged(disableScript(restore));
    };
    co_return co_await offThread(std::move(work));
}

qm::async<bool> QMPrivilegedHelper::terminateAsRoot(std::int32_t pid, std::uint16_t port) {
    // A pid of 1 or less throws here, before anything is handed to the runner.
    auto script = terminateScript(pid, port);
    std::function<bool()> work = [this, script] { return runPrivileged(script); };
    co_return co_await offThread(std::move(work));
}
