#include "Models/Settings/QMSettingsIO.hpp"

#include "KZWhatsNew.hpp"
#include "Models/Help/QMEULA.hpp"
#include "Services/Databases/Backups/QMBackupSchedule.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/Tunnel/QMTunnelClient.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"

#include "Core/Json.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

const char* QMSettingsIOError::what() const noexcept {
    switch (kind_) {
    case Case::invalidFile: return "That file isn't a valid Quillmere settings export.";
    case Case::unreadable: return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
    }
    return "";
}

namespace QMSettingsIO {

namespace {

bool isImportable(const std::string& key) {
    return key.starts_with(prefix) && !excludedKeys().contains(key);
}

// The kinds a setting can hold; whole and fractional numbers are one.
bool sameKind(const nlohmann::json& held, const nlohmann::json& value) {
    if (held.is_number()) return value.is_number();
    return held.type() == value.type();
}

}  // namespace

const std::set<std::string>& excludedKeys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> all = QMEULA::storageKeys();
        all.merge(KZWhatsNew::storageKeys(QStringLiteral("qm.")));
        all.insert({"qm.publishAPIKey", "qm.glimraAPIKeyIsDeviceMinted", QMBackupSchedule::lastRunKey,
                    QMHubTokenService::baseURLDefaultsKey, QMTunnelClient::relayURLDefaultsKey});
        return all;
    }();
    return keys;
}

std::string exportData(const QMSettingsSuite& suite) {
    nlohmann::json preferences = nlohmann::json::object();
    const auto stored = suite.dictionaryRepresentation();
    for (const auto& [key, value] : stored.items()) {
        if (!isImportable(key) || value.is_null()) continue;
        preferences[key] = value;
    }
    nlohmann::json document{{"preferences", std::move(preferences)}, {"version", 1}};
    return document.dump(2);
}

std::string exportData() {
    const auto* suite = dynamic_cast<const QMSettingsSuite*>(&QMDefaults::store());
    if (!suite) throw QMSettingsIOError::invalidFile();
    return exportData(*suite);
}

int importData(std::string_view bytes, QMPreferenceStore& store, int* leftAsDefaults) {
    // The nesting is measured before any value is built: the document, its
    // preferences and then the values.
    if (!qm::json::nestsWithin(bytes, 2 + maxValueDepth)) throw QMSettingsIOError::invalidFile();
    nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded()) throw QMSettingsIOError::unreadable();
    if (!document.is_object() || document.empty()) throw QMSettingsIOError::invalidFile();
    auto preferences = document.find("preferences");
    if (preferences == document.end() || !preferences->is_object()) throw QMSettingsIOError::invalidFile();
    if (preferences->size() > maxSettings) throw QMSettingsIOError::invalidFile();
    // Everything is checked before the first setting is written.
    std::vector<std::pair<std::string, const nlohmann::json*>> kept;
    std::size_t valueBytes = 0;
    int count = 0, defaults = 0;
    for (const auto& [key, value] : preferences->items()) {
        if (!isImportable(key) || value.is_null()) continue;
        auto held = store.object(key);
        if (held && !sameKind(*held, value)) continue;
        valueBytes += value.dump().size();
        if (valueBytes > maxValueBytes) throw QMSettingsIOError::invalidFile();
        ++count;
        // The registered default already answers it.
        if (held && *held == value && !store.storedObject(key)) {
            ++defaults;
            continue;
        }
        kept.emplace_back(key, &value);
    }
    for (const auto& [key, value] : kept) store.set(*value, key);
    if (leftAsDefaults) *leftAsDefaults = defaults;
    return count;
}

int importData(std::string_view bytes, int* leftAsDefaults) {
    return importData(bytes, QMDefaults::store(), leftAsDefaults);
}

std::string importedText(std::string_view verb, int count, int leftAsDefaults) {
    const int stored = count - leftAsDefaults;
    auto settings = [](int n) { return std::to_string(n) + (n == 1 ? " setting" : " settings"); };
    if (leftAsDefaults == 0) return std::string(verb) + " " + settings(stored) + ".";
    const std::string matched = leftAsDefaults == 1 ? " matched the default and wasn\u2019t stored."
                                                    : " matched the defaults and weren\u2019t stored.";
    if (stored == 0)
        return "Nothing to store: " + std::string(leftAsDefaults == 1 ? "the setting" : "all " + settings(leftAsDefaults)) +
               (leftAsDefaults == 1 ? " matched the default." : " matched the defaults.");
    return std::string(verb) + " " + settings(stored) + "; " + std::to_string(leftAsDefaults) + matched;
}

}  // namespace QMSettingsIO
