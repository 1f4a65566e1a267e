/*
 * Finds out whether a port is free, whether something listens on it and which processes do. Three
 * means are used: a trial bind on IPv4 loopback, a trial connection, and a process lookup through
 * lsof or, failing that, /proc. The process queries all start from `listeningPIDs` and pass each
 * ID to `processInfo` for its user and command. Nothing is remembered between calls, and trial
 * sockets are closed before an answer is given, so a port can change hands right after it.
 */
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Port 0 must stay out: binding to it lets the system pick a port, so it would succeed and look
// free.
bool inRange(int port) { return port >= 1 && port <= 65535; }

// Closes a descriptor at the end of scope.
struct Socket {
    int fd;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice, perhaps after the number had been given to
    // another file.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

sockaddr_in loopback4(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// 0 on success, else the errno of the failed step; -1 when no socket could
// be made (its errno in `socketError`). A TCP bind follows the rule of the
// listeners, which reuse their address: a connection of the port that is still
// in TIME_WAIT does not hold it, a listening socket does. A UDP bind never
// reuses (two UDP sockets could then share the port).
int bindLoopback(int type, int port, int& socketError) {
    Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        socketError = errno;
        return -1;
    }
    if (type == SOCK_STREAM) {
        const int on = 1;
        ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    const auto address = loopback4(port);
    // The errno is read into the result before the destructor closes the socket, so the close
    // cannot change it.
    return ::bind(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

// A decimal number with an optional sign.
std::optional<long> parseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    // Twelve characters at most keep `strtol` well inside a 64-bit long.
    if (text.size() > 12) return std::nullopt;
    return std::strtol(text.c_str(), nullptr, 10);
}

// None means that lsof is absent, did not start or ran out of time. An empty list is a real
// answer: nobody was found listening.
std::optional<std::vector<pid_t>> lsofListeningPIDs(int port) {
    std::error_code ec;
    fs::path lsof = "/usr/sbin/lsof";
    if (::access(lsof.c_str(), X_OK) != 0) lsof = "/usr/bin/lsof";
    if (::access(lsof.c_str(), X_OK) != 0) return std::nullopt;
    // -n and -P skip the lookup of host and port names, which could be slow; -t prints bare
    // process IDs, one per line.
    const auto result = QMSubprocess::runSynchronously(
        lsof, {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"}, std::nullopt, {}, false,
        QMPortScanner::lsofTimeout);
    if (result.launchFailed || result.timedOut) return std::nullopt;
    std::vector<pid_t> pids;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (const auto n = parseNumber(std::string(qm::text::trimBlanks(line)))) pids.push_back(static_cast<pid_t>(*n));
    }
    return pids;
}

// Inodes of the listening TCP sockets on the port (state 0A) in one /proc/net table.
void listeningInodes(const char* table, int port, std::set<unsigned long>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth column, so the nine before it are read just to reach it. A line
        // that does not parse is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue;
        // The port follows the colon in hexadecimal: "0100007F:1F90" is port 8080.
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
}

// Calls `f` with each process ID in /proc, known by a name that begins with a digit. A process may
// end before `f` looks at it, so `f` must cope with missing files.
template <class F>
void forEachProcess(F f) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') f(static_cast<pid_t>(std::atol(entry->d_name)));
    }
    ::closedir(dir);
}

std::string userName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown user or a failed lookup falls back to the number as text, such as "1000".
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

}  // namespace

QMPortAvailability QMPortScanner::availability(int port) {
    if (!inRange(port)) return QMPortAvailability::error(EINVAL);
    int socketError = 0;
    const int rc = bindLoopback(SOCK_STREAM, port, socketError);
    // The -1 for a socket that could not be made cannot be confused with a bind error, as errno
    // values are positive.
    if (rc < 0) return QMPortAvailability::error(socketError);
    if (rc == 0) return QMPortAvailability::available();
    if (rc == EADDRINUSE) return QMPortAvailability::inUse();
    // Ports below 1024 are usually reserved for privileged processes on Linux, so an ordinary user
    // ends up here.
    if (rc == EPERM || rc == EACCES) return QMPortAvailability::permissionDenied();
    return QMPortAvailability::error(rc);
}

bool QMPortScanner::isPortAvailable(int port) { return availability(port) == QMPortAvailability::available(); }

bool QMPortScanner::isUDPPortAvailable(int port) {
    if (!inRange(port)) return false;
    int socketError = 0;
    return bindLoopback(SOCK_DGRAM, port, socketError) == 0;
}

int QMPortScanner::availablePort(int preferred, const std::set<int>& excluding, int limit) {
    // Counts in long long so that `preferred + limit` cannot overflow an int. With 3000 and a
    // limit of 3 it tries 3000, 3001 and 3002.
    for (long long port = preferred; port < static_cast<long long>(preferred) + limit; ++port) {
        const int p = static_cast<int>(port);
        if (!inRange(p) || excluding.count(p)) continue;
        int socketError = 0;
        if (bindLoopback(SOCK_STREAM, p, socketError) == 0) return p;
    }
    // Nothing found also answers `preferred`, so the result alone does not prove that the port is
    // free.
    return preferred;
}

// Like `availablePort` but with UDP binds and no exclusions; here too `preferred` comes back when
// no port was free.
int QMPortScanner::availableUDPPort(int preferred, int limit) {
    for (long long port = preferred; port < static_cast<long long>(preferred) + limit; ++port) {
        const int p = static_cast<int>(port);
        if (!inRange(p)) continue;
        int socketError = 0;
        if (bindLoopback(SOCK_DGRAM, p, socketError) == 0) return p;
    }
    return preferred;
}

QMPortScanner::ProbeAnswer QMPortScanner::probe(bool ipv4, int port) {
    // Non-blocking, so that the wait for the connection is bounded by the poll below and not by
    // the system's much longer connect timeout.
    Socket s(::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd < 0) return ProbeAnswer::error(errno);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv4) {
        const auto address = loopback4(port);
        std::memcpy(&storage, &address, sizeof address);
        length = sizeof address;
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        std::memcpy(&storage, &address, sizeof address);
        length = sizeof address;
    }
    int error = 0;
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd p{s.fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, probeTimeoutMilliseconds);
            if (ready == 0) return ProbeAnswer::error(ETIMEDOUT);
            // Poll tells only that the attempt has ended. SO_ERROR tells how, and replaces
            // EINPROGRESS in `error` with 0 for a connection made or with the reason it failed.
            socklen_t size = sizeof error;
            ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        }
    }
    if (error == ECONNREFUSED || error == ECONNRESET) return ProbeAnswer::nothingListening();
    if (error != 0) return ProbeAnswer::error(error);
    // A connection to a loopback port can be given that same port as its own source and so meet
    // itself, which looks like success although nobody listens. Equal local and target ports
    // reveal this.
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &localLength);
    const int localPort = ntohs(ipv4 ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (localPort == port) {
        // Connected to itself: close with a reset so the port is freed at once.
        linger l{1, 0};
        ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return ProbeAnswer::selfConnection();
    }
    return ProbeAnswer::listening();
}

// Leans towards yes: an invalid port and a probe that failed or timed out count as taken. A
// self-connection does not count as a listener. IPv6 is asked only when IPv4 showed none.
bool QMPortScanner::hasListener(int port) {
    if (!inRange(port)) return true;
    const auto v4 = probe(true, port);
    if (v4.kind == ProbeAnswer::Kind::listening || v4.kind == ProbeAnswer::Kind::error) return true;
    const auto v6 = probe(false, port);
    if (v6.kind == ProbeAnswer::Kind::error) {
        // A machine without IPv6 has no IPv6 listener either.
        const int e = v6.errorNumber;
        return !(e == EAFNOSUPPORT || e == EADDRNOTAVAIL || e == ENETUNREACH || e == EPROTONOSUPPORT);
    }
    return v6.kind == ProbeAnswer::Kind::listening;
}

// Joins two views of /proc: the TCP tables give the inodes of listening sockets, and the
// descriptor links of each process, such as "socket:[12345]", show who holds them.
std::vector<pid_t> QMPortScanner::procListeningPIDs(int port) {
    std::set<unsigned long> inodes;
    listeningInodes("/proc/net/tcp", port, inodes);
    listeningInodes("/proc/net/tcp6", port, inodes);
    std::vector<pid_t> pids;
    if (inodes.empty()) return pids;
    forEachProcess([&](pid_t pid) {
        const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fdFolder.c_str());
        // The process has ended or belongs to someone whose descriptors may not be read. It is
        // left out, so the list can lack the real owner.
        if (!dir) return;
        while (dirent* entry = ::readdir(dir)) {
            char target[64];
            const std::string link = fdFolder + "/" + entry->d_name;
            // `readlink` adds no terminator, hence the byte kept free. A failure gives -1 and is
            // skipped by the length test, as are the folder's "." and ".." entries.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 8) continue;
            target[n] = '\0';
            if (std::strncmp(target, "socket:[", 8) != 0) continue;
            if (inodes.count(std::strtoul(target + 8, nullptr, 10))) {
                pids.push_back(pid);
                // One matching socket is enough; going on could list the same process twice.
                break;
            }
        }
        ::closedir(dir);
    });
    return pids;
}

std::vector<pid_t> QMPortScanner::listeningPIDs(int port) {
    // Only none leads to /proc; an empty list from lsof is taken as final.
    if (auto pids = lsofListeningPIDs(port)) return *pids;
    return procListeningPIDs(port);
}

std::optional<QMPortScanner::ProcessInfo> QMPortScanner::processInfo(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::optional<uid_t> effective;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            unsigned long real = 0, eff = 0;
            // The line lists the real user first and the effective one second; the effective user
            // is the one whose rights the process acts with.
            if (ids >> real >> eff) effective = static_cast<uid_t>(eff);
            break;
        }
    }
    // No such line means that the process is gone or cannot be read.
    if (!effective) return std::nullopt;
    ProcessInfo info{userName(*effective), {}};
    std::error_code ec;
    auto exe = fs::read_symlink(base + "/exe", ec).string();
    const std::string deleted = " (deleted)";
    // Linux adds this ending when a running program's file has been removed: "/opt/app/run
    // (deleted)" becomes "/opt/app/run", so names and path prefixes still compare.
    if (!ec && exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    if (ec) {
        // Not ours to look at: the program's first argument, then its short name.
        std::ifstream cmdline(base + "/cmdline");
        // Arguments are separated by null bytes, so this reads the first alone. It is empty for
        // kernel threads, which do have a short name in comm.
        std::getline(cmdline, exe, '\0');
        if (exe.empty()) {
            std::ifstream comm(base + "/comm");
            std::getline(comm, exe);
        }
    }
    info.command = exe;
    return info;
}

std::vector<QMPortScanner::ListeningProcess> QMPortScanner::processesListening(int port) {
    std::vector<ListeningProcess> result;
    std::set<pid_t> seen;
    const pid_t self = ::getpid();
    for (const pid_t pid : listeningPIDs(port)) {
        // Leaves out this process and repeated IDs; `insert` reports whether the ID is new.
        if (pid == self || !seen.insert(pid).second) continue;
        const auto info = processInfo(pid);
        if (!info) continue;
        std::string name = fs::path(info->command).filename().string();
        // A command that ends in a slash has no file name, so the whole command is shown.
        if (name.empty()) name = info->command;
        result.push_back(ListeningProcess{static_cast<std::int32_t>(pid), name, info->user == "root"});
    }
    return result;
}

bool QMPortScanner::isHeldByQuillmere(int port) {
    const std::string stateFolder = QMSupportDirectory::url().string();
    for (const pid_t pid : listeningPIDs(port)) {
        const auto info = processInfo(pid);
        // Recognises a process by a command path that begins with the support folder. Each text
        // begins with an empty one, so an empty folder must not be compared. Unlike
        // `processesListening`, this does not skip the calling process.
        if (info && !stateFolder.empty() && info->command.rfind(stateFolder, 0) == 0) return true;
    }
    return false;
}

// To `kill`, 0 and negative numbers mean whole groups of processes, so only positive IDs pass.
// True means that the signal was sent, not that the process has ended.
bool QMPortScanner::terminate(pid_t pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

// Signal 0 delivers nothing; `kill` only checks that the process exists and may be signalled by
// this one.
bool QMPortScanner::isAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }
