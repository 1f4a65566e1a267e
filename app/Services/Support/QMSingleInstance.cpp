#include "Services/Support/QMSingleInstance.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUrl>

#include <cstdlib>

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

}  // namespace

fs::path QMSingleInstance::defaultSocketPath() { return QMSupportDirectory::url() / "run" / "sockets" / "app.sock"; }

QMSingleInstance::QMSingleInstance(fs::path socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

QMSingleInstance::~QMSingleInstance() {
    if (server_) server_->close();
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
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath_.string()));
    if (!socket.waitForConnected(timeoutMs)) return false;
    QJsonObject message{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)}};
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The answer says the running copy read the whole message.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    }
    return socket.readLine(16).trimmed() == "ok";
}

bool QMSingleInstance::listen() {
    std::error_code error;
    fs::create_directories(socketPath_.parent_path(), error);
    fs::permissions(socketPath_.parent_path(), fs::perms::owner_all, fs::perm_options::replace, error);
    server_ = new QLocalServer(this);
    // The folder (0700) keeps others out. (Qt's access option would make the
    // socket elsewhere and rename it into place, silently replacing the
    // socket of a copy that already listens.)
    const auto name = QString::fromStdString(socketPath_.string());
    if (!server_->listen(name)) {
        // A copy that started at the same moment may have won: its socket
        // stays. Else the file was left by a copy that ended without cleaning up.
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(500)) return false;
        QLocalServer::removeServer(name);
        if (!server_->listen(name)) return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &QMSingleInstance::accept);
    return true;
}

void QMSingleInstance::accept() {
    while (auto* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        if (socket->bytesAvailable() > 0) readFrom(socket);
    }
}

void QMSingleInstance::readFrom(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > maxMessageBytes) socket->abort();
        return;
    }
    const auto line = socket->readLine(maxMessageBytes + 1);
    QJsonParseError parseError{};
    const auto document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        socket->abort();
        return;
    }
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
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
