#pragma once

// The rules of the Services page and the network services section, as plain
// functions of the values they read: the running count, the engine rows'
// labels and version order, the database order and header buttons, the
// routing summary, the build-folder order and clean-all targets, and the
// texts of the network rows.

#include "Core/QMUUID.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServerStatus.hpp"
#include "Protocol/Records/QMPortAvailability.hpp"
#include "Services/Databases/Catalogue/QMInstalledService.hpp"
#include "Services/Databases/Catalogue/QMServiceDefinition.hpp"
#include "Services/Projects/Files/QMBuildFolder.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::servicesPage {

// ---- Names
// Case-insensitive order in which runs of digits compare by their value
// ("db9" before "db10"); negative, zero or positive.
int compareNames(std::string_view a, std::string_view b);

// ---- Header
// Running databases (those stopping too: one may still save its data), plus
// one each for the DNS responder and the HTTP proxy.
std::int64_t runningCount(const std::vector<QMDatabase>& databases, bool dnsRunning, bool proxyRunning);
// "Nothing running", "1 service running", "3 services running".
std::string runningCountText(std::int64_t count);

// ---- Engines
// The engine types that get a section, in order.
inline constexpr std::array<QMDatabaseType, 3> serviceTypes{QMDatabaseType::postgresql, QMDatabaseType::mysql,
                                                            QMDatabaseType::redis};
// The numeric comparison of two version texts: true when `a` is newer.
bool versionIsNewer(std::string_view a, std::string_view b);
// The catalogue entries of a type, in catalogue order.
std::vector<QMServiceDefinition> services(const std::vector<QMServiceDefinition>& catalogue, QMDatabaseType type);
// The first catalogue entry of its type carries the badge.
bool isRecommended(const QMServiceDefinition& entry, const std::vector<QMServiceDefinition>& catalogue);
// The version that installing the entry would replace ("17.5"), when the
// entry is not installed and that other version came from the catalogue.
std::optional<std::string> replacedVersion(const QMServiceDefinition& entry, QMServiceStatus status,
                                           const std::vector<QMInstalledService>& installed,
                                           const std::vector<QMServiceDefinition>& catalogue);
// "Install", "Update to v…" or "Downgrade to v…", by the installed engine of
// the entry's type.
std::string installActionLabel(const QMServiceDefinition& entry, const std::optional<QMInstalledService>& installed);

// The detail line of a catalogue entry: its download size, or, for the
// distribution's own programs (nothing to download), the packages that
// provide them ("Debian package redis-server", "Debian packages a, b").
std::string engineDetail(const QMServiceDefinition& entry);

// ---- Databases
// By engine display name, then by name; equal ones keep their order.
std::vector<QMDatabase> sortedDatabases(std::vector<QMDatabase> databases);
bool canStartAll(const std::vector<QMDatabase>& databases);
bool canStopAll(const std::vector<QMDatabase>& databases);

// ---- Routing summary
struct NetworkState {
    bool testRoutingEnabled = false;
    bool testRoutingNeedsUpdate = false;
    bool dnsRunning = false;
    bool hasProxyPortConflict = false;
};
bool networkBlocked(const NetworkState& state);
std::string networkSummaryText(const NetworkState& state);

// ---- Mail
std::string mailStatusText(bool isRunning, std::int64_t boundPort);

// ---- Build folders
// What the build-folder section knows of one project.
struct BuildFolderEntry {
    QMProject project;
    std::optional<QMBuildFolder::Usage> usage;  // none: not measured yet
    QMServerStatus serverStatus = QMServerStatus::stopped;
    // "Missing" or "Disconnected" for a folder that cannot be reached.
    std::optional<std::string> unreachableLabel;
};
bool isIdle(QMServerStatus status);
bool serverIsRunning(QMServerStatus status);
// The sum of the measured totals; none when nothing was measured.
std::optional<std::int64_t> totalBuildSize(const std::vector<BuildFolderEntry>& entries);
// Largest first, unmeasured last, equal sizes by name.
std::vector<BuildFolderEntry> byBuildSize(std::vector<BuildFolderEntry> entries);
// Measured, something to free, reachable and idle; in project order.
std::vector<QMProject> cleanAllTargets(const std::vector<BuildFolderEntry>& entries, QMBuildFolder::Depth depth);
// Measured, something to free, and a server that is not idle.
std::int64_t leftRunning(const std::vector<BuildFolderEntry>& entries, QMBuildFolder::Depth depth);
bool canCleanAll(const std::vector<BuildFolderEntry>& entries, bool sweepRunning);
enum class SecondLine { none, unreachable, breakdown };
SecondLine secondLine(const BuildFolderEntry& entry);
// "<ID>=<status>" per project, joined by ",".
std::string serverStatusKey(const std::vector<BuildFolderEntry>& entries);

// ---- Network services
enum class Tone { green, orange, secondary };
std::string portLabel(const QMPortAvailability& status, bool running, std::int64_t port);
Tone portTone(const QMPortAvailability& status, bool running);
std::string dnsLabel(bool running, std::int64_t port);
std::string routingExplanation(bool enabled);
std::string outOfSyncText(const std::optional<std::int64_t>& expectedPort, std::int64_t dnsPort);
std::string processLabel(const std::string& name, std::int32_t pid, bool isRoot);

}  // namespace qm::servicesPage
