#pragma once

// The share section of a running project: "Share Publicly" opens a share of
// the project's server through the hosting service's relay; while it opens,
// progress and "Cancel"; once open, the public address with copy and open
// buttons and "Stop Sharing"; after a failure, the reason in orange under the
// header. The share itself (its state, tunnel and texts) is the server model's;
// the control shows it and forwards the developer's intent.

#include "Core/Async.hpp"
#include "Models/QMShareState.hpp"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QMServerViewModel;
class QHBoxLayout;
class QVBoxLayout;

class QMShareControl : public QWidget {
    Q_OBJECT

public:
    explicit QMShareControl(QMServerViewModel* serverVM, QWidget* parent = nullptr);

    // The hosting key, read when sharing starts (default: the account's, once
    // the keyring has answered the lookup at start).
    std::function<qm::async<std::string>()> apiKey;
    // Opens an address in the browser (default: the desktop's handler). Only
    // https addresses, or http ones to this machine, are ever handed to it.
    std::function<void(const QUrl&)> openURL;

    // Another server model: the one before no longer changes this.
    void rebind(QMServerViewModel& serverVM);

    // The actions of the buttons.
    void sharePublicly();
    void stopSharing();
    void copyURL();
    void openInBrowser();

    static constexpr const char* noteText =
        "Anyone with this link reaches your local server. It ends when you stop sharing, stop the server, or after a "
        "few hours.";

private:
    void rebuild();
    QWidget* makeControl();
    QWidget* makeURLChip(const QString& url);

    QPointer<QMServerViewModel> serverVM_;
    QHBoxLayout* header_ = nullptr;
    QWidget* control_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* details_ = nullptr;
    // A share asked for waits for the key: a second click starts no second one.
    bool waitingForKey_ = false;
    // The state the rows were made for.
    std::optional<QMShareState> madeFor_;
};
