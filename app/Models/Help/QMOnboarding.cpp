/*
 * Reads and writes one boolean preference; shouldShow gives the opposite of what record last
 * stored.
 */
#include "Models/Help/QMOnboarding.hpp"

namespace QMOnboarding {

bool shouldShow(const QMPreferenceStore& store) { return !store.boolForKey(completedKey); }

void record(QMPreferenceStore& store, bool dontShowAgain) {
    store.set(QMPreferenceStore::Value(dontShowAgain), completedKey);
}

}  // namespace QMOnboarding
