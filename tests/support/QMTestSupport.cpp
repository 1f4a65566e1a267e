/*
 * Gives tests their scratch folders, environment overrides, loopback sockets and whole-file
 * access. The scoped types undo in their destructors what their constructors did, so a test cleans
 * up even when it leaves early. TCP and UDP port requests share one reservation routine, which
 * keeps its lock descriptors open until the process ends. The state folder type is built from the
 * folder and environment types and relies on the order of its members.
 */
#include "QMTestSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qmtest {

// mkdtemp replaces the six X characters in place, so the template has to be a writable string, and
// path_ is taken from it only after the call.
TempDir::TempDir(const std::string& prefix) {
    auto base = std::filesystem::temp_directory_path();
    std::string templ = (base / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before the variable changes, because the pointer from getenv may not
    // survive setenv. An empty string sets the variable to empty; only nullopt removes it.
    if (const char* v = std::getenv(name.c_str())) previous_ = v;
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        setenv(name_.c_str(), previous_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// dir_ is declared first, so its path exists when both variables are set, and it is destroyed
// last, after they are restored. The two subfolders are only named here, not created.
TempStateDir::TempStateDir()
    : dir_("qm-state"),
      state_("QM_STATE_DIR", (dir_.path() / "state").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()) {}

namespace {

// Whether `port` on 127.0.0.1 can be bound for `type` right now.
bool bindable(int type, std::uint16_t port, std::uint16_t* chosen = nullptr) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // SO_REUSEADDR is not set, so a port whose old connections still linger counts as taken.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // For port 0 the system picks the number, which only getsockname can tell.
    if (bound && chosen) {
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        *chosen = ntohs(addr.sin_port);
    }
    ::close(fd);
    return bound;
}

// The first port the system hands out for port 0 and outgoing connections.
int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (in >> low >> high && low > 0) return low;
    // The usual Linux lower bound stands in when the range can't be read.
    return 32768;
}

}  // namespace

// Tests run side by side in many processes, and a port that was free a moment
// ago is easily taken by another test before it is used: a server then moves
// elsewhere, or a client reaches another test's listener. So ports come from
// below the system's ephemeral range, where neither a bind to port 0 nor an
// outgoing connection lands, and each is reserved for the life of the process
// by a lock on a file of its own that every test process honours. The lock
// goes with the process, however it ends.
static std::uint16_t freePort(int type) {
    // The mutex guards both `held` and the generator below. Closing a descriptor in `held` would
    // drop its lock and let another process take that port.
    static std::mutex mutex;
    static std::vector<int> held;
    std::lock_guard lock(mutex);
    constexpr int floor = 20000;
    // With a range that starts at 32768 the ceiling is 32767; the min keeps it at 65535 or below
    // whatever the system reports.
    const int ceiling = std::min(ephemeralLow(), 65536) - 1;
    std::error_code ec;
    // The folder is shared by every account: the chmod gets past the umask so others can add
    // files, and the sticky bit keeps them from removing files they don't own.
    const auto folder = std::filesystem::temp_directory_path() / "qm-test-ports";
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 01777);
    // Fewer than about a thousand candidates would make collisions likely, so a low ephemeral
    // range (starting at 21000 or less) goes straight to the fallback.
    if (ceiling - floor >= 1000) {
        static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<int> pick(floor, ceiling);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const int port = pick(random);
            const auto path = folder / std::to_string(port);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) break;  // no shared folder: take a port the old way
            // The lock comes first, so no two test processes probe the same number together. Each
            // open has its own flock, so a port this process already holds is refused here too.
            // The file is named by number alone: a port reserved for TCP is not handed out for UDP
            // either.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(type, static_cast<std::uint16_t>(port))) {
                held.push_back(fd);
                return static_cast<std::uint16_t>(port);
            }
            ::close(fd);
        }
    }
    // The fallback reserves nothing: the port was free when probed, but another process may take
    // it before it is used.
    std::uint16_t chosen = 0;
    if (!bindable(type, 0, &chosen)) throw std::runtime_error("bind failed");
    return chosen;
}

std::uint16_t freeTCPPort() { return freePort(SOCK_STREAM); }
std::uint16_t freeUDPPort() { return freePort(SOCK_DGRAM); }

int connectLoopbackTCP(std::uint16_t port, int receiveLimitSeconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A limit of 0 seconds would mean no limit, and reads would block for good.
    timeval limit{receiveLimitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// SO_REUSEADDR allows a port whose old connections still linger, but a port with a live listener
// still refuses the bind and leaves listening_ false.
LoopbackListener::LoopbackListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    const int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing here accepts: the system completes connections into the queue, so a client connects
    // but gets no answer.
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path fixturesDir() { return QM_TEST_FIXTURES_DIR; }
std::filesystem::path binaryDir() { return QM_TEST_BINARY_DIR; }

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::optional<std::string> leakCheckingSanitizerOptions() {
#if defined(__SANITIZE_ADDRESS__)
    const char* current = std::getenv("ASAN_OPTIONS");
    std::string options = current ? current : "";
    constexpr std::string_view off = "detect_leaks=0";
    // For example, "detect_leaks=0:verbosity=1" becomes "detect_leaks=1:verbosity=1", and
    // "verbosity=1" becomes "verbosity=1:detect_leaks=1".
    if (auto at = options.find(off); at != std::string::npos)
        options.replace(at, off.size(), "detect_leaks=1");
    else
        options += options.empty() ? "detect_leaks=1" : ":detect_leaks=1";
    return options;
#else
    return std::nullopt;
#endif
}

// The descriptor travels as ancillary data attached to the bytes, so on a stream socket `bytes`
// must not be empty. The receiver gets a duplicate, and standard input stays open here.
long sendWithDescriptor(int socket, const std::string& bytes) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    // CMSG_SPACE counts the trailing padding the buffer needs, while cmsg_len below takes
    // CMSG_LEN, which leaves it out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    auto* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int descriptor = STDIN_FILENO;
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    return ::sendmsg(socket, &message, 0);
}

}  // namespace qmtest
