#include "Services/Support/QMLaunchDefaults.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "Models/Env/QMEngineUse.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"

#include <string>

void QMLaunchDefaults::registerIn(QMPreferenceStore& store) {
    store.registerDefaults({
        {std::string(QMEngineUse::startAtLoginKey), false},
        {"qm.autoStartServers", false},
        {"qm.mailEnabled", true},
        // A text, as the settings window stores it; its readers parse it. The
        // catcher's own port when the user chose none: QM_MAIL_PORT, else 1025.
        {"qm.mailSMTPPort", std::to_string(QMInProcessBackend::mailPortFromEnvironment())},
        {"qm.mailNotifications", true},
        {"qm.noticeNotifications", true},
        {"qm.serverNotifications", true},
        {"qm.useDaemon", false},
    });
}
