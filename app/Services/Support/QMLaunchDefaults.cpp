#include "Services/Support/QMLaunchDefaults.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "Models/Env/QMEngineUse.hpp"

void QMLaunchDefaults::registerIn(QMPreferenceStore& store) {
    store.registerDefaults({
        {std::string(QMEngineUse::startAtLoginKey), false},
        {"qm.autoStartServers", false},
        {"qm.mailEnabled", true},
        // A text, as the settings window stores it; its readers parse it.
        {"qm.mailSMTPPort", "1025"},
        {"qm.mailNotifications", true},
        {"qm.noticeNotifications", true},
        {"qm.serverNotifications", true},
        {"qm.useDaemon", false},
    });
}
