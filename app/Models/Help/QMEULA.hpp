#pragma once

// The licence agreement the developer accepts before using the application:
// which version ships, whether the stored acceptance covers it, and storing
// an acceptance. The main window and the menu-bar panel both unlock by
// isAccepted().

#include "Core/QMDate.hpp"
#include "Core/QMPreferenceStore.hpp"

#include <QString>

#include <set>
#include <string>

namespace QMEULA {

inline constexpr const char* resourceName = "EULA";
inline constexpr const char* acceptedVersionKey = "qm.acceptedEULAVersion";
inline constexpr const char* acceptedDateKey = "qm.acceptedEULADate";
inline constexpr const char* unversioned = "unversioned";

// The two settings keys of an acceptance (kept out of settings exports).
const std::set<std::string>& storageKeys();

// The agreement's version in this text: what follows the first line that
// starts with "Version:", looking only above the first rule ("---", "***" or
// "___"); "unversioned" when there is no such line or it names nothing.
QString versionOf(const QString& markdown);

// The version of the agreement in the application's resources; "unversioned"
// when the resource cannot be read or has no version line.
QString currentVersion();

// The version stored as accepted; empty when none is stored.
QString acceptedVersion(const QMPreferenceStore& store);

// True when the accepted version is exactly the current one.
bool isAccepted(const QString& acceptedVersion, const QString& currentVersion);
bool isAccepted(const QMPreferenceStore& store);

// Stores the current version and the acceptance time (ISO 8601 text).
void accept(QMPreferenceStore& store, QMDate now = qm::date::now());
void accept(QMPreferenceStore& store, const QString& version, QMDate now);

}  // namespace QMEULA
