#pragma once

// The tray item: the brand mark, badged while something waits for the
// developer (notices that count toward the badge, unread mail), with the
// count in its tooltip. It lives as long as the application and does two
// more jobs: it keeps the notice notifier told of the current notices (every
// time their ids change), and it opens the main window or the Settings window
// when "qm.openMainWindow" or "qm.openSettingsWindow" is posted.
//
// The item shows only where the desktop has a tray; the rest works without.

#include "Models/Notices/QMNotice.hpp"

#include <QIcon>
#include <QObject>
#include <QRect>

#include <functional>
#include <string>
#include <vector>

class QSystemTrayIcon;

class QMMenuBarLabel : public QObject {
    Q_OBJECT
public:
    struct Inputs {
        // The notice catalogue as it is now.
        std::function<std::vector<QMNotice>()> notices;
        // Whether the licence agreement is accepted.
        std::function<bool()> accepted;
        std::function<std::int64_t()> unreadMail;
        // The notice notifier.
        std::function<void(const std::vector<QMNotice>&)> notify;
        std::function<void()> openMainWindow;
        std::function<void()> openSettingsWindow;
    };

    // `useTray`: show a tray item (when the desktop has a tray).
    QMMenuBarLabel(Inputs inputs, bool useTray, QObject* parent = nullptr);
    ~QMMenuBarLabel() override;

    // Whether the desktop offers a tray to put the item in.
    static bool trayAvailable();
    // The mark, plain or with the badge; `dark` for a dark panel.
    static QIcon icon(bool badged, bool dark);

    std::int64_t waitingCount() const { return waitingCount_; }
    QString accessibilityLabel() const;
    bool isBadged() const { return waitingCount_ >= 1; }
    QSystemTrayIcon* tray() const { return tray_; }

public Q_SLOTS:
    // Reads the inputs again: the badge, the tooltip and (when the ids of the
    // notices changed) the notifier.
    void refresh();

Q_SIGNALS:
    // The tray item was clicked; `anchor` is where it sits on the screen
    // (empty when the desktop does not say).
    void activated(QRect anchor);
    void waitingCountChanged();

private:
    Inputs inputs_;
    QSystemTrayIcon* tray_ = nullptr;
    std::int64_t waitingCount_ = 0;
    std::vector<std::string> notifiedIDs_;
    bool notifiedOnce_ = false;
};
