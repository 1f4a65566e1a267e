#pragma once

// The application's own notification names ("qm.openMainWindow",
// "qm.openSettingsWindow", "qm.retryOwnership", …): one object on the GUI
// thread that posts a name to whoever observes it.

#include <QObject>
#include <QString>

class QMAppNotificationCenter : public QObject {
    Q_OBJECT
public:
    static constexpr const char* openMainWindow = "qm.openMainWindow";
    static constexpr const char* openSettingsWindow = "qm.openSettingsWindow";
    static constexpr const char* retryOwnership = "qm.retryOwnership";

    static QMAppNotificationCenter& shared() {
        static QMAppNotificationCenter center;
        return center;
    }
    void post(const QString& name) { Q_EMIT posted(name); }

Q_SIGNALS:
    void posted(const QString& name);
};
