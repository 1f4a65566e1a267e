#pragma once

// An HTTP server on the loopback address whose downloads never finish: each
// request is answered with a body of `announced` bytes of which only the
// first quarter is sent, so an engine install stays in its download.

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <string>

namespace qmtest {

class StalledDownloadServer : public QTcpServer {
public:
    explicit StalledDownloadServer(qint64 announced = 4'000'000, QObject* parent = nullptr)
        : QTcpServer(parent), announced_(announced) {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (auto* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket, this] {
                    if (socket->property("answered").toBool()) return;
                    const auto request = socket->property("request").toByteArray() + socket->readAll();
                    socket->setProperty("request", request);
                    if (!request.contains("\r\n\r\n")) return;
                    socket->setProperty("answered", true);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " +
                                  QByteArray::number(announced_) + "\r\n\r\n");
                    socket->write(QByteArray(static_cast<int>(announced_ / 4), '\0'));
                });
            }
        });
    }
    // Ends every download under way (the client sees the connection drop).
    void dropConnections() {
        for (auto* socket : findChildren<QTcpSocket*>()) socket->abort();
    }
    std::string url(const std::string& file) const {
        return "http://127.0.0.1:" + std::to_string(serverPort()) + "/" + file;
    }

private:
    qint64 announced_;
};

}  // namespace qmtest
