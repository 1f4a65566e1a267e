#pragma once

// Whether the welcome sheet comes up: until the developer ticks "Don't show
// this again" and presses "Get Started".

#include "Core/QMPreferenceStore.hpp"

namespace QMOnboarding {

inline constexpr const char* completedKey = "qm.hasCompletedOnboarding";

// True while the stored choice is missing or false.
bool shouldShow(const QMPreferenceStore& store);

// Stores the sheet's "Don't show this again" choice as given; false keeps the
// sheet coming back at the next launch.
void record(QMPreferenceStore& store, bool dontShowAgain);

}  // namespace QMOnboarding
