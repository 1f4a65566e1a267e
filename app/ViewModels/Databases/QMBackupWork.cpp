#include "ViewModels/Databases/QMBackupWork.hpp"

#include "Services/Migration/QMDumpScreen.hpp"
#include "ViewModels/Databases/QMKitWork.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>

namespace fs = std::filesystem;

namespace {

qm::async<fs::path> backUpWith(std::shared_ptr<QMBackupService> service, QMDatabase database) {
    co_return co_await service->backup(std::move(database));
}

qm::async<void> restoreWith(std::shared_ptr<QMBackupService> service, QMDatabase database, fs::path dump) {
    co_await service->restore(std::move(database), std::move(dump));
}

qm::async<std::optional<std::string>> screenOnKit(QMDatabase database, fs::path dump) {
    auto problem = co_await QMDumpScreen::problem(dump, database.type);
    if (!problem) co_return std::nullopt;
    co_return problem->starts_with("The dump") ? *problem : "The dump " + *problem + ".";
}

}  // namespace

qm::async<fs::path> qm::backups::backUp(QMAppViewModel* state, std::shared_ptr<QMBackupService> service,
                                        QMDatabase database) {
    auto operation = backUpWith(std::move(service), std::move(database));
    co_return co_await qm::gui::onKit(state, std::move(operation));
}

qm::async<void> qm::backups::restore(QMAppViewModel* state, std::shared_ptr<QMBackupService> service,
                                     QMDatabase database, fs::path dump) {
    auto operation = restoreWith(std::move(service), std::move(database), std::move(dump));
    co_await qm::gui::onKit(state, std::move(operation));
}

qm::async<std::optional<std::string>> qm::backups::screen(QMAppViewModel* state, QMDatabase database, fs::path dump) {
    auto operation = screenOnKit(std::move(database), std::move(dump));
    co_return co_await qm::gui::onKit(state, std::move(operation));
}

void qm::backups::reveal(const fs::path& file) {
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("/org/freedesktop/FileManager1"),
                                                  QStringLiteral("org.freedesktop.FileManager1"),
                                                  QStringLiteral("ShowItems"));
    message << QStringList{uri} << QString();
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.send(message)) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
}
