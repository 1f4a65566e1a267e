#pragma once

// Port questions answered by the operating system directly: can a port be
// bound on the loopback address, which is the first free one from a start,
// is something listening, which processes listen and who runs them. No state;
// every socket is closed before an operation returns, so no port is ever
// held for the caller.

#include "Protocol/Records/QMPortAvailability.hpp"
#include "Protocol/Records/QMPortScannerListeningProcess.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct QMPortScanner {
    using ListeningProcess = QMPortScannerListeningProcess;

    // The result of one connection probe.
    struct ProbeAnswer {
        enum class Kind { nothingListening, listening, selfConnection, error };
        Kind kind = Kind::nothingListening;
        std::int32_t errorNumber = 0;  // only for `error`

        static ProbeAnswer nothingListening() { return {Kind::nothingListening, 0}; }
        static ProbeAnswer listening() { return {Kind::listening, 0}; }
        static ProbeAnswer selfConnection() { return {Kind::selfConnection, 0}; }
        static ProbeAnswer error(std::int32_t number) { return {Kind::error, number}; }
        bool operator==(const ProbeAnswer&) const = default;
    };

    // Time a probe waits for its connection (a listener whose queue is full
    // never answers).
    static constexpr int probeTimeoutMilliseconds = 2000;
    // Time limit of each lsof run.
    static constexpr double lsofTimeout = 10;

    // A TCP bind to 127.0.0.1 with address reuse, as the listeners bind: a port
    // whose closed connections linger in TIME_WAIT is available, a port with a
    // listener is not.
    static QMPortAvailability availability(int port);
    static bool isPortAvailable(int port);
    static bool isUDPPortAvailable(int port);
    // The first port from `preferred` (at most `limit` tried) not excluded and
    // free; `preferred` itself, untested, when none is.
    static int availablePort(int preferred, const std::set<int>& excluding = {}, int limit = 100);
    static int availableUDPPort(int preferred, int limit = 100);

    static ProbeAnswer probe(bool ipv4, int port);
    // Something accepts connections on the port (IPv4 or IPv6 loopback); an
    // unexpected probe failure counts as occupied.
    static bool hasListener(int port);

    // The processes listening on the TCP port, the calling process left out,
    // each once.
    static std::vector<ListeningProcess> processesListening(int port);
    // A listener on the port runs a program from the system's own state folder.
    static bool isHeldByQuillmere(int port);

    // SIGTERM to the process; true when delivered. Refuses pids below 1 (which
    // would signal process groups or everything).
    static bool terminate(pid_t pid);
    // A zero signal to the process succeeds.
    static bool isAlive(pid_t pid);

    // The ids of processes listening on the TCP port: through lsof when it is
    // installed and answers, else through /proc.
    static std::vector<pid_t> listeningPIDs(int port);
    // The same from /proc alone (the listening sockets of /proc/net/tcp and
    // tcp6, matched to the descriptors of each process).
    static std::vector<pid_t> procListeningPIDs(int port);

    // The user name and the command path (the executable, not the 15-character
    // command name) of a process; none when it is gone.
    struct ProcessInfo {
        std::string user;
        std::string command;
    };
    static std::optional<ProcessInfo> processInfo(pid_t pid);
};
