#pragma once

// Whether one kind of system notification is on: its Boolean setting (on
// when never set) and, for the server and mail notifiers, the licence
// agreement accepted.

#include "Core/QMPreferenceStore.hpp"

#include <functional>
#include <string>

namespace qm::notifications {

inline bool settingIsOn(const QMPreferenceStore& store, const std::string& key) {
    return !store.object(key) || store.boolForKey(key);
}

// The predicate of a notifier: the setting is on and `accepted` answers true.
inline std::function<bool()> enabledWhen(const QMPreferenceStore& store, std::string key,
                                         std::function<bool()> accepted = {}) {
    return [&store, key = std::move(key), accepted = std::move(accepted)] {
        return settingIsOn(store, key) && (!accepted || accepted());
    };
}

}  // namespace qm::notifications
