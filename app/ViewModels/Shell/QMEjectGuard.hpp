#pragma once

// Keeps project servers from losing their disk. Linux has no way to veto an
// unmount, so the guard's rules serve the application's own eject action (the
// "Eject" of a project on a removable volume) and the mount watcher: an eject
// of a volume that holds starting, building or running project servers is
// refused with a reason, and the user is offered to "Stop and Eject" — the
// servers on the volume are stopped, checked again, and the disk is ejected
// with udisksctl. An eject that nothing holds up goes ahead at once and says
// so when it fails. When the volume disappears while the offer is on screen
// (pulled out), the offer is withdrawn and nothing stops.
//
// The alerts go through a presenter the views install, so the guard holds no
// widgets.

#include "Core/Async.hpp"
#include "Models/QMProject.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Support/QMVolumeEject.hpp"

#include <QObject>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMAppViewModel;
class QMVolumeWatcher;

class QMEjectGuard : public QObject {
    Q_OBJECT

public:
    struct Alert {
        enum class Style { informational, warning };
        Style style = Style::informational;
        std::string message;
        std::string informativeText;
        std::vector<std::string> buttons;  // the first is the default
        bool operator==(const Alert&) const = default;
    };
    // Shows an alert and calls back with the index of the button that ended it
    // (-1 when it was withdrawn); `dismiss` withdraws the alert on screen.
    struct Presenter {
        std::function<void(const Alert&, std::function<void(int)>)> present;
        std::function<void()> dismiss;
    };
    // Ejects the disk at a mount point; by default QMVolumeEject::eject.
    using Ejector = std::function<qm::async<QMVolumeEject::Outcome>(std::filesystem::path)>;

    explicit QMEjectGuard(QMAppViewModel& appVM, QObject* parent = nullptr);
    ~QMEjectGuard() override;

    Presenter presenter;
    Ejector ejector;

    // Starts following mounts and unmounts; a second call does nothing.
    void start();
    bool isActive() const { return watcher_ != nullptr; }

    // The reason an eject of `volume` is refused, or none to let it go ahead.
    // Refusing starts the offer (once per series of attempts).
    std::optional<std::string> refusal(const std::filesystem::path& volume, const std::string& name);
    // The application's eject action: ejects at once when nothing runs from
    // the volume, else refuses with the reason and makes the offer.
    std::optional<std::string> requestEject(const std::filesystem::path& volume, const std::string& name);

    // The removable volume a folder lies on: the mount point that is a direct
    // entry of a media folder (/media/<user>/<name>, /run/media/<user>/<name>)
    // and holds the folder; none for a folder on any other file system.
    struct Volume {
        std::filesystem::path mountPoint;
        std::string name;
        bool operator==(const Volume&) const = default;
    };
    static std::optional<Volume> removableVolume(const std::filesystem::path& folder);

    // A mount or unmount was seen (the watcher calls this on the GUI thread).
    void volumesChanged();

    const std::optional<std::filesystem::path>& promptVolume() const { return promptVolume_; }
    bool isPrompting(const std::filesystem::path& volume) const { return prompting_.count(volume) > 0; }

    // The texts.
    static std::string countPhrase(std::size_t count);
    static std::string namesList(const std::vector<std::string>& names);
    static std::string refusalReason(std::size_t count);
    static Alert offerAlert(const std::vector<QMProject>& projects, const std::string& volumeName);
    static Alert cameBackAlert(const std::vector<QMProject>& live, const std::string& volumeName);
    static Alert ejectFailedAlert(std::size_t offered, const std::string& volumeName);
    // An eject that nothing held up, refused by the system.
    static Alert ejectRefusedAlert(const std::string& volumeName, const std::string& reason);

Q_SIGNALS:
    // The offer for a volume has ended (stopped and ejected, cancelled, withdrawn or reported).
    void offerFinished(const QString& volume);

private:
    qm::async<void> offerToStop(std::vector<QMProject> projects, std::filesystem::path volume, std::string name);
    qm::async<void> stopAndEject(std::vector<QMProject> projects, std::filesystem::path volume, std::string name);
    qm::async<int> show(Alert alert);

    QMAppViewModel& appVM_;
    std::set<std::filesystem::path> prompting_;
    std::optional<std::filesystem::path> promptVolume_;
    std::unique_ptr<QMVolumeWatcher> watcher_;
    std::map<std::filesystem::path, QMTask> offers_;
    std::vector<QMTask> ejects_;
};
