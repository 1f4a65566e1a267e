/*
 * Turns a mount point into its block device by reading mountinfo text, then runs udisksctl on that
 * device twice, unmount before power-off. Each run is a QProcess whose signals settle a one-shot
 * slot that the coroutine awaits. The unmount alone decides the outcome handed back.
 */
#include "Services/Support/QMVolumeEject.hpp"

#include "Platform/QMMountTable.hpp"
#include "Services/Launchers/QMDesktopApplications.hpp"

#include <QProcess>
#include <QStringList>

#include <memory>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs udisksctl with the arguments; its outcome.
qm::async<QMVolumeEject::Outcome> runUdisks(std::filesystem::path program, QStringList arguments) {
    // The coroutine and both signal handlers share the slot, so it outlives whichever of them ends
    // first.
    auto slot = std::make_shared<QMOneShot<QMVolumeEject::Outcome>>();
    auto* process = new QProcess;
    process->setProgram(QString::fromStdString(program.string()));
    process->setArguments(arguments);
    // With the channels merged, readAll() below also returns what udisksctl writes to stderr.
    process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(process, &QProcess::finished, process, [process, slot](int code, QProcess::ExitStatus status) {
        QMVolumeEject::Outcome outcome;
        outcome.ejected = status == QProcess::NormalExit && code == 0;
        if (!outcome.ejected) outcome.error = process->readAll().left(4096).trimmed().toStdString();
        slot->succeed(outcome);
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, slot](QProcess::ProcessError error) {
        // After a crash QProcess emits finished too, and that handler settles the slot; only a
        // failed start has no finished signal.
        if (error != QProcess::FailedToStart) return;
        slot->succeed(QMVolumeEject::Outcome{false, "udisksctl could not be started"});
        process->deleteLater();
    });
    process->start();
    auto outcome = co_await slot->wait();
    co_return outcome;
}

}  // namespace

std::optional<std::string> QMVolumeEject::blockDevice(std::string_view mountInfo, const fs::path& mountPoint) {
    auto wanted = mountPoint.lexically_normal().string();
    // "/media/usb/" becomes "/media/usb", as the table writes it; the root "/" keeps its slash.
    if (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    std::istringstream stream{std::string(mountInfo)};
    std::optional<std::string> found;
    for (std::string line; std::getline(stream, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.size() < 10) continue;
        // Optional fields may stand before the "-", so the device's place is counted from there.
        // In "36 25 8:17 / /media/usb rw - vfat /dev/sdb1 rw" the dash is word 6 and the device
        // word 8; one optional field moves them to 7 and 9.
        std::size_t separator = 6;
        while (separator < words.size() && words[separator] != "-") ++separator;
        if (separator + 2 >= words.size()) continue;
        auto point = QMLinuxMountTable::decodeOctalEscapes(words[4]);
        if (point.size() > 1 && point.back() == '/') point.pop_back();
        if (point != wanted) continue;
        // A later match replaces an earlier one even with none: a tmpfs mounted over a disk gives
        // no device.
        auto source = QMLinuxMountTable::decodeOctalEscapes(words[separator + 2]);
        // The last mount on a path is the one in force.
        found = source.rfind("/dev/", 0) == 0 ? std::optional<std::string>(source) : std::nullopt;
    }
    return found;
}

qm::async<QMVolumeEject::Outcome> QMVolumeEject::eject(fs::path mountPoint, fs::path mountInfoPath) {
    auto device = blockDevice(QMLinuxMountTable::readMountInfo(mountInfoPath), mountPoint);
    if (!device) co_return Outcome{false, mountPoint.string() + " is not a mounted disk"};
    auto udisks = qm::desktop::findProgram("udisksctl");
    if (!udisks) co_return Outcome{false, "udisksctl is not installed"};
    auto unmounting = runUdisks(*udisks, {"unmount", "--block-device", QString::fromStdString(*device),
                                          "--no-user-interaction"});
    auto unmounted = co_await std::move(unmounting);
    // A volume still mounted is not powered off; the caller gets udisksctl's own text.
    if (!unmounted.ejected) co_return unmounted;
    auto poweringOff = runUdisks(*udisks, {"power-off", "--block-device", QString::fromStdString(*device),
                                           "--no-user-interaction"});
    co_await std::move(poweringOff);
    co_return Outcome{true, {}};
}
