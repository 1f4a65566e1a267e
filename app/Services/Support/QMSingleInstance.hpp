#pragma once

// One running copy of the application per state folder. The first start
// listens on a local socket in the state folder; a later start hands its
// arguments (folders to open, quillmere:// URLs) to it over that socket and
// exits. The first start also makes sure the desktop knows the program as the
// handler of quillmere:// links (a .desktop file in the user's applications
// folder).
//
// On the wire: one JSON object {"arguments": [...]} followed by a newline,
// at most maxMessageBytes; the receiver answers "ok\n". The socket is a plain
// Unix-domain one watched by the event loop (no Qt Network, which would bring
// its libraries into every start of the window).
//
// The copy that listens holds an exclusive lock on app.lock beside the socket
// for as long as it runs. A later start that finds the lock held hands over,
// once, and waits for as long as that copy runs, however busy it is; only a
// start that takes the lock itself may replace a socket file, and only one on
// which a connection is refused (a full queue of waiting starts is a live
// copy).

#include "Daemon/Process/QMOwnerLock.hpp"

#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QMSingleInstance : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 maxMessageBytes = 64 * 1024;
    // Later starts heard at once; past it the one that has waited longest goes.
    static constexpr std::size_t maxPendingConnections = 16;
    // How long a later start has to send its message.
    static constexpr int messageTimeoutMs = 5000;

    // The socket in the state folder: run/sockets/app.sock.
    static std::filesystem::path defaultSocketPath();

    explicit QMSingleInstance(std::filesystem::path socketPath, QObject* parent = nullptr);
    ~QMSingleInstance() override;

    // The arguments worth handing over: folders (made absolute against the
    // working folder) and quillmere:// URLs; anything else is dropped.
    static QStringList forwardableArguments(const QStringList& arguments, const QString& workingFolder);

    // Hands the arguments to a running copy; true when one took them. Blocks
    // for at most `timeoutMs` (called before this copy shows any window).
    bool forwardToRunning(const QStringList& arguments, int timeoutMs = 2000) const;

    // Starts listening, holding the instance lock; a socket file left by a
    // copy that is gone is replaced. False when another copy runs (or the
    // socket cannot be made).
    bool listen();
    // Whether another copy of this state folder runs (holds the instance lock).
    bool anotherCopyRuns() const;

    // How a hand-over ended.
    enum class HandOver {
        taken,      // the running copy took the arguments
        noCopy,     // no copy runs (nobody holds the lock, nobody listens)
        gaveUp,     // stopWaiting() was called; the arguments stay with the copy
        failed,     // the socket cannot be reached or used
    };
    // Hands the arguments to the running copy once and waits for its answer
    // for as long as that copy runs, turning the event loop meanwhile. When no
    // answer came within `patience`, `busy` is called once (to say that the
    // window is busy). A copy that ends before it answered counts as none:
    // this start may take its place.
    HandOver handOver(const QStringList& arguments, std::chrono::milliseconds patience, const std::function<void()>& busy);
    // Ends the wait of handOver (the message, once sent, stays with the copy).
    void stopWaiting();

    // The .desktop file that makes the desktop hand quillmere:// links to the
    // program at `executable`: written when missing or naming another program.
    // Answers the file's path when it was written, none when it was current
    // or could not be written.
    static std::optional<std::filesystem::path> installURLHandler(const std::filesystem::path& executable);
    static std::filesystem::path desktopFilePath();
    static QByteArray desktopFileContents(const std::filesystem::path& executable);
    // Whether the .desktop file is the one installURLHandler writes (for
    // whichever program): a file the user changed, or a link, is not ours.
    static bool isOwnURLHandler();
    // Removes the .desktop file when it is ours; true when it went.
    static bool removeURLHandler();

Q_SIGNALS:
    // A later start reached this one (with or without arguments).
    void activationRequested();
    // Folders a later start was opened with, in order.
    void foldersReceived(const QStringList& folders);
    // quillmere:// links a later start was opened with.
    void urlReceived(const QString& url);

private:
    struct Connection;
    void accept();
    void readFrom(int fd);
    void drop(int fd);
    void sweep();
    void closeServer();

    std::filesystem::path socketPath_;
    QMOwnerLock lock_;
    int server_ = -1;
    // The event loop of a hand-over's wait, while one waits.
    class QEventLoop* waiting_ = nullptr;
    std::unique_ptr<QSocketNotifier> serverNotifier_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::uint64_t serials_ = 0;
    // Lets go of connections past the time limit while any are pending.
    QTimer* sweep_ = nullptr;
};
