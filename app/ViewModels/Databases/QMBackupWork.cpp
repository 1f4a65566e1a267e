/*
 * Wraps the backup service's dump and restore so that a view gets a failure as text instead of an
 * exception. `backUp` and `restore` build the service's operation first, then hand it to
 * `attempt`, which has the engine started, runs the operation through `onKit` and translates what
 * it throws. The refusal question takes a shorter path, without starting the engine. `reveal`
 * talks to the desktop's file manager over D-Bus.
 */
#include "ViewModels/Databases/QMBackupWork.hpp"

#include "ViewModels/Databases/QMKitWork.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>

namespace fs = std::filesystem;

namespace {

// The coroutine's own parameter holds the shared pointer, so the service lives until the dump has
// ended, even if the caller lets go of its copy.
qm::async<void> backUpWith(std::shared_ptr<QMBackupService> service, QMDatabase database) {
    auto dump = service->backup(std::move(database));
    co_await std::move(dump);
}

qm::async<void> restoreWith(std::shared_ptr<QMBackupService> service, QMDatabase database, fs::path dump) {
    auto restoring = service->restore(std::move(database), std::move(dump));
    co_await std::move(restoring);
}

// Asks the client programs what they can do, so off the GUI thread.
qm::async<std::optional<std::string>> refusalOnKit(QMDatabase database, fs::path dump) {
    // The closure owns its copies of the database and the path and builds a service of its own, so
    // the other thread shares no object with the caller.
    std::function<std::optional<std::string>()> asking = [database = std::move(database), dump = std::move(dump)] {
        return QMBackupService().refusal(database, dump);
    };
    co_return co_await qm::offThread(std::move(asking));
}

// The engine is brought up before the operation is awaited, since the client programs need a
// server to talk to. Without a database model that step is skipped.
qm::async<std::optional<std::string>> attempt(QMAppViewModel* state, QMDatabaseViewModel* databases,
                                              QMDatabase database, qm::async<void> operation) {
    if (databases) {
        auto ensure = databases->ensureDatabaseRunning(database, state);
        co_await std::move(ensure);
    }
    try {
        co_await qm::gui::onKit(state, std::move(operation));
    } catch (const boost::system::system_error& error) {
        // `operation_aborted` is how Asio reports a cancellation. It is thrown on, so that a
        // cancelled backup does not appear as a failed one. This handler has to stand before the
        // one for `std::exception`, the base class, which would catch it first.
        if (error.code() == boost::asio::error::operation_aborted) throw;
        co_return std::string(error.what());
    } catch (const std::exception& error) {
        co_return std::string(error.what());
    }
    co_return std::nullopt;
}

}  // namespace

qm::async<std::optional<std::string>> qm::backups::backUp(QMAppViewModel* state, QMDatabaseViewModel* databases,
                                                          std::shared_ptr<QMBackupService> service,
                                                          QMDatabase database) {
    // The operation gets a copy, because `attempt` still needs the database to start its engine.
    auto operation = backUpWith(std::move(service), database);
    co_return co_await attempt(state, databases, std::move(database), std::move(operation));
}

qm::async<std::optional<std::string>> qm::backups::restore(QMAppViewModel* state, QMDatabaseViewModel* databases,
                                                           std::shared_ptr<QMBackupService> service,
                                                           QMDatabase database, fs::path dump) {
    auto operation = restoreWith(std::move(service), database, std::move(dump));
    co_return co_await attempt(state, databases, std::move(database), std::move(operation));
}

qm::async<std::optional<std::string>> qm::backups::refusal(QMAppViewModel* state, QMDatabase database, fs::path dump) {
    auto operation = refusalOnKit(std::move(database), std::move(dump));
    co_return co_await qm::gui::onKit(state, std::move(operation));
}

void qm::backups::reveal(const fs::path& file) {
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("/org/freedesktop/FileManager1"),
                                                  QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, in this order.
    message << QStringList{uri} << QString();
    auto bus = QDBusConnection::sessionBus();
    // `send` queues the message and waits for no reply, so the folder is opened instead just when
    // there is no session bus or the message can't be queued.
    if (bus.isConnected() && bus.send(message)) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
}

std::string qm::backups::notListed(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " older backup isn\u2019t" : " older backups aren\u2019t") +
           " listed here";
}
