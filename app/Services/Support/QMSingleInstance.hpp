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

#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <filesystem>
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

    // Starts listening; a socket file left by a copy that is gone is replaced.
    // False when another copy already listens (or the socket cannot be made).
    bool listen();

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
    int server_ = -1;
    std::unique_ptr<QSocketNotifier> serverNotifier_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::uint64_t serials_ = 0;
    // Lets go of connections past the time limit while any are pending.
    QTimer* sweep_ = nullptr;
};
