#pragma once

// The settings the application answers before the user has chosen anything.
// Registered in the shared settings suite at every launch; a registered value
// only answers keys that hold no stored value, and is never written.

class QMPreferenceStore;

struct QMLaunchDefaults {
    static void registerIn(QMPreferenceStore& store);
};
