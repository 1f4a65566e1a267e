#include "Services/Support/QMSingleInstance.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool isAppURL(const QString& argument) { return argument.startsWith(QLatin1String("quillmere://"), Qt::CaseInsensitive); }

// The Exec value of a desktop entry: the program quoted, then %u.
QString execLine(const fs::path& executable) {
    QString quoted = QString::fromStdString(executable.string());
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\\\\\"));
    quoted.replace(QLatin1Char('"'), QLatin1String("\\\\\""));
    quoted.replace(QLatin1Char('`'), QLatin1String("\\\\`"));
    quoted.replace(QLatin1Char('$'), QLatin1String("\\\\$"));
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1String("\" %u");
}

// The socket's address; none when the path does not fit one.
std::optional<sockaddr_un> addressOf(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// A non-blocking stream socket connected to `path`, or -1 when nobody listens
// there (or nobody accepts before the deadline).
int connectTo(const fs::path& path, std::chrono::steady_clock::time_point deadline) {
    const auto address = addressOf(path);
    if (!address) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) return fd;
        // A listener whose queue is full: it may take us a moment later.
        if (errno == EINTR || ((errno == EAGAIN || errno == EINPROGRESS) && waitFor(fd, POLLOUT, deadline) &&
                               std::chrono::steady_clock::now() < deadline))
            continue;
        ::close(fd);
        return -1;
    }
}

// The instance lock beside the socket: app.lock for app.sock.
fs::path lockPathOf(const fs::path& socket) {
    auto path = socket;
    path.replace_extension(".lock");
    return path;
}

// True only when a copy holds the lock at `path`: a lock file that is
// missing or cannot be opened (a read-only state folder) is held by nobody.
// A probe that takes the lock gives it up again at once.
bool lockIsHeld(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    const bool held = result != 0 && errno == EWOULDBLOCK;
    if (result == 0) ::flock(fd, LOCK_UN);
    ::close(fd);
    return held;
}

// True only when a connection to `path` is refused (or there is no such
// file): a copy that listens, even one whose queue of waiting starts is
// full, is never taken for gone.
bool nobodyListens(const fs::path& path) {
    const auto address = addressOf(path);
    if (!address) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (result != 0 && errno == EINTR);
    const int why = errno;
    ::close(fd);
    return result != 0 && (why == ECONNREFUSED || why == ENOENT);
}

}  // namespace

// A later start's connection: what it sent so far, up to one line. Its
// notifier goes once the event loop is back (it may be the one signalling).
struct QMSingleInstance::Connection {
    Connection(int descriptor, QObject* owner)
        : fd(descriptor), notifier(new QSocketNotifier(descriptor, QSocketNotifier::Read, owner)) {}
    ~Connection() {
        notifier->setEnabled(false);
        notifier->deleteLater();
        ::close(fd);
    }
    int fd;
    QSocketNotifier* notifier;
    QByteArray received;
    // Which connection this is, in the order they came, and when it came.
    std::uint64_t serial = 0;
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
};

fs::path QMSingleInstance::defaultSocketPath() { return QMSupportDirectory::url() / "run" / "sockets" / "app.sock"; }

QMSingleInstance::QMSingleInstance(fs::path socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)), lock_(lockPathOf(socketPath_).string()) {}

QMSingleInstance::~QMSingleInstance() {
    closeServer();
    lock_.release();
}

void QMSingleInstance::closeServer() {
    connections_.clear();
    if (server_ < 0) return;
    serverNotifier_.reset();
    ::close(server_);
    server_ = -1;
    // The file goes with the copy that listened on it.
    std::error_code error;
    fs::remove(socketPath_, error);
}

QStringList QMSingleInstance::forwardableArguments(const QStringList& arguments, const QString& workingFolder) {
    QStringList kept;
    for (const auto& argument : arguments) {
        if (argument.isEmpty()) continue;
        if (isAppURL(argument)) {
            kept << argument;
            continue;
        }
        QString path = argument;
        if (argument.startsWith(QLatin1String("file://"))) path = QUrl(argument).toLocalFile();
        else if (argument.startsWith(QLatin1Char('-'))) continue;
        QFileInfo info(QDir(workingFolder), path);
        if (info.isDir()) kept << QDir::cleanPath(info.absoluteFilePath());
    }
    return kept;
}

bool QMSingleInstance::forwardToRunning(const QStringList& arguments, int timeoutMs) const {
    using Clock = std::chrono::steady_clock;
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    const int fd = connectTo(socketPath_, Clock::now() + timeout);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    QJsonObject message{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)}};
    const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
    auto deadline = Clock::now() + timeout;
    for (qsizetype sent = 0; sent < bytes.size();) {
        const auto written = ::send(fd, bytes.constData() + sent, std::size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (written > 0) {
            sent += written;
        } else if (written < 0 && errno != EINTR && (errno != EAGAIN || !waitFor(fd, POLLOUT, deadline))) {
            return false;
        }
    }
    // The answer says the running copy read the whole message.
    deadline = Clock::now() + timeout;
    std::string answer;
    char buffer[16];
    while (answer.find('\n') == std::string::npos) {
        const auto count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count > 0) {
            answer.append(buffer, std::size_t(count));
            if (answer.size() > 16) return false;
        } else if (count == 0 || (errno != EINTR && (errno != EAGAIN || !waitFor(fd, POLLIN, deadline)))) {
            return false;
        }
    }
    return answer.substr(0, answer.find('\n')) == "ok";
}

bool QMSingleInstance::anotherCopyRuns() const {
    return !lock_.isHeld() && lockIsHeld(lockPathOf(socketPath_));
}

bool QMSingleInstance::listen() {
    closeServer();
    std::error_code error;
    fs::create_directories(socketPath_.parent_path(), error);
    fs::permissions(socketPath_.parent_path(), fs::perms::owner_all, fs::perm_options::replace, error);
    // The folder (0700) keeps others out. Only the copy that holds the lock
    // listens: another copy that holds it runs, busy or not.
    if (!lock_.tryAcquire()) return false;
    // A copy that cannot listen does not hold the lock either: later starts
    // would wait for an answer that never comes.
    auto fail = [&](int fd) {
        if (fd >= 0) ::close(fd);
        lock_.release();
        return false;
    };
    const auto address = addressOf(socketPath_);
    if (!address) return fail(-1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(-1);
    auto bound = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0; };
    if (!bound()) {
        // The file was left by a copy that ended without cleaning up, unless
        // something still listens on it: that socket stays.
        if (!nobodyListens(socketPath_) || !fs::remove(socketPath_, error) || !bound()) return fail(fd);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        fs::remove(socketPath_, error);
        return fail(fd);
    }
    server_ = fd;
    serverNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(serverNotifier_.get(), &QSocketNotifier::activated, this, &QMSingleInstance::accept);
    return true;
}

QMSingleInstance::HandOver QMSingleInstance::handOver(const QStringList& arguments, std::chrono::milliseconds patience,
                                                      const std::function<void()>& busy) {
    const auto address = addressOf(socketPath_);
    if (!address) return HandOver::failed;
    const auto lockPath = lockPathOf(socketPath_);
    QJsonObject object{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)}};
    const QByteArray message = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';

    QEventLoop loop;
    waiting_ = &loop;
    HandOver result = HandOver::gaveUp;
    bool finished = false;
    int fd = -1;
    qsizetype sent = 0;
    std::string answer;
    std::unique_ptr<QSocketNotifier> readable;
    auto finish = [&](HandOver how) {
        if (finished) return;
        finished = true;
        result = how;
        loop.quit();
    };
    auto closeConnection = [&] {
        readable.reset();
        if (fd >= 0) ::close(fd);
        fd = -1;
        sent = 0;
        answer.clear();
    };
    // The connection ended before an answer: the copy went (and its place is
    // free), or it let go of the connection without reading it, and then the
    // message goes again.
    auto ended = [&] {
        closeConnection();
        if (!lockIsHeld(lockPath)) finish(HandOver::noCopy);
    };
    std::function<void()> step = [&] {
        if (finished) return;
        if (fd < 0) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return finish(HandOver::failed);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
                const int why = errno;
                ::close(fd);
                fd = -1;
                // A full queue of waiting starts, or a copy that holds the
                // lock and does not listen yet: again at the next turn.
                if (why == EAGAIN || why == EINTR) return;
                if (why == ECONNREFUSED || why == ENOENT) {
                    if (!lockIsHeld(lockPath)) finish(HandOver::noCopy);
                    return;
                }
                return finish(HandOver::failed);
            }
            readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(readable.get(), &QSocketNotifier::activated, &loop, [&step] { step(); });
        }
        while (sent < message.size()) {
            const auto written = ::send(fd, message.constData() + sent, std::size_t(message.size() - sent), MSG_NOSIGNAL);
            if (written > 0) {
                sent += written;
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else if (written < 0 && errno == EAGAIN) {
                return;  // the rest at the next turn
            } else {
                return ended();
            }
        }
        char buffer[16];
        for (;;) {
            const auto count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count > 0) {
                answer.append(buffer, std::size_t(count));
                if (const auto end = answer.find('\n'); end != std::string::npos)
                    return finish(answer.substr(0, end) == "ok" ? HandOver::taken : HandOver::failed);
                if (answer.size() > 16) return finish(HandOver::failed);
            } else if (count < 0 && errno == EINTR) {
                continue;
            } else if (count < 0 && errno == EAGAIN) {
                return;  // not answered yet
            } else {
                return ended();
            }
        }
    };
    QTimer turns;
    turns.setInterval(100);
    QObject::connect(&turns, &QTimer::timeout, &loop, [&step] { step(); });
    QTimer slow;
    slow.setSingleShot(true);
    QObject::connect(&slow, &QTimer::timeout, &loop, [&] {
        if (!finished && busy) busy();
    });
    step();
    if (!finished) {
        turns.start();
        slow.start(patience);
        loop.exec();
    }
    waiting_ = nullptr;
    closeConnection();
    return result;
}

void QMSingleInstance::stopWaiting() {
    if (waiting_) waiting_->quit();
}

void QMSingleInstance::accept() {
    for (;;) {
        const int fd = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Full: the connection that has waited longest goes, so that peers
        // which connect and say nothing never keep a later start out.
        if (connections_.size() >= maxPendingConnections) {
            auto oldest = std::min_element(connections_.begin(), connections_.end(), [](const auto& a, const auto& b) {
                return a.second->serial < b.second->serial;
            });
            connections_.erase(oldest);
        }
        auto connection = std::make_unique<Connection>(fd, this);
        connection->serial = ++serials_;
        connect(connection->notifier, &QSocketNotifier::activated, this, [this, fd] { readFrom(fd); });
        connections_.emplace(fd, std::move(connection));
        if (!sweep_) {
            sweep_ = new QTimer(this);
            sweep_->setInterval(1000);
            connect(sweep_, &QTimer::timeout, this, &QMSingleInstance::sweep);
        }
        if (!sweep_->isActive()) sweep_->start();
        readFrom(fd);
    }
}

void QMSingleInstance::drop(int fd) { connections_.erase(fd); }

// A later start sends its whole message at once and waits 2 s for the answer:
// a connection that has not sent it within the time limit is let go (what came
// whole meanwhile is read first).
void QMSingleInstance::sweep() {
    const auto limit = std::chrono::steady_clock::now() - std::chrono::milliseconds(messageTimeoutMs);
    std::vector<int> late;
    for (const auto& [fd, connection] : connections_)
        if (connection->accepted <= limit) late.push_back(fd);
    for (int fd : late) {
        readFrom(fd);
        drop(fd);
    }
    if (connections_.empty() && sweep_) sweep_->stop();
}

void QMSingleInstance::readFrom(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    auto& received = found->second->received;
    char buffer[4096];
    qsizetype newline = -1;
    while (newline < 0) {
        const auto count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EAGAIN) return;  // more later
        if (count <= 0) {
            drop(fd);  // gone (or failed) before a whole line
            return;
        }
        const auto before = received.size();
        received.append(buffer, count);
        newline = received.indexOf('\n', before);
        if (newline < 0 && received.size() > maxMessageBytes) {
            drop(fd);
            return;
        }
    }
    QJsonParseError parseError{};
    const auto document = QJsonDocument::fromJson(received.left(newline + 1), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        drop(fd);
        return;
    }
    // Three bytes fit any socket's buffer: the answer needs no waiting.
    [[maybe_unused]] const auto written = ::send(fd, "ok\n", 3, MSG_NOSIGNAL);
    drop(fd);
    Q_EMIT activationRequested();
    QStringList folders;
    for (const auto& value : document.object().value(QStringLiteral("arguments")).toArray()) {
        const auto argument = value.toString();
        if (argument.isEmpty()) continue;
        if (isAppURL(argument)) Q_EMIT urlReceived(argument);
        else if (QDir::isAbsolutePath(argument)) folders << argument;
    }
    if (!folders.isEmpty()) Q_EMIT foldersReceived(folders);
}

fs::path QMSingleInstance::desktopFilePath() {
    fs::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') data = xdg;
    else data = fs::path(QDir::homePath().toStdString()) / ".local" / "share";
    return data / "applications" / "quillmere.desktop";
}

QByteArray QMSingleInstance::desktopFileContents(const fs::path& executable) {
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Quillmere\n"
                                  "Comment=Local development environment for Vapor projects\n"
                                  "Exec=%1\n"
                                  "Terminal=false\n"
                                  "Categories=Development;\n"
                                  "MimeType=x-scheme-handler/quillmere;\n")
                       .arg(execLine(executable));
    return text.toUtf8();
}

namespace {

// The text without its Exec line: what every file this program writes shares.
std::string withoutExecLine(const std::string& text) {
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        const auto line = std::string_view(text).substr(start, end - start + 1);
        if (!line.starts_with("Exec=")) kept += line;
        start = end + 1;
    }
    return kept;
}

}  // namespace

bool QMSingleInstance::isOwnURLHandler() {
    const auto file = desktopFilePath();
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return false;
    auto current = qm::file::readBounded(file, 64 * 1024, error);
    if (!current) return false;
    return withoutExecLine(*current) == withoutExecLine(desktopFileContents({}).toStdString());
}

bool QMSingleInstance::removeURLHandler() {
    if (!isOwnURLHandler()) return false;
    std::error_code error;
    return fs::remove(desktopFilePath(), error);
}

std::optional<fs::path> QMSingleInstance::installURLHandler(const fs::path& executable) {
    const auto file = desktopFilePath();
    const auto wanted = desktopFileContents(executable);
    // A file that already starts this program for quillmere:// links stays as
    // it is (the user may have added to it).
    std::error_code readError;
    if (auto current = qm::file::readBounded(file, 64 * 1024, readError)) {
        const auto text = QString::fromStdString(*current);
        const auto exec = QLatin1String("Exec=") + execLine(executable);
        bool runsThis = false, handlesLinks = false;
        for (const auto& line : text.split(QLatin1Char('\n'))) {
            if (line.trimmed() == exec) runsThis = true;
            if (line.startsWith(QLatin1String("MimeType=")) &&
                line.mid(9).split(QLatin1Char(';')).contains(QLatin1String("x-scheme-handler/quillmere")))
                handlesLinks = true;
        }
        if (runsThis && handlesLinks) return std::nullopt;
    }
    try {
        std::error_code error;
        fs::create_directories(file.parent_path(), error);
        qm::file::writeAtomically(file, wanted.toStdString());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return file;
}
