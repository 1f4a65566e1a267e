/*
 * Exports the application's settings as JSON and reads such a document back into a preference
 * store. Both directions pass each key through isImportable, so excluded keys neither leave nor
 * enter. Import works in two phases: it checks sizes, nesting and the kind of each value,
 * collecting what to keep, and only then writes. Its counts and the list of refused keys feed
 * importedText, which words the outcome for the user.
 */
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

#include <optional>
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
    // The JSON library gives signed, unsigned and fractional numbers separate types, so comparing
    // types alone would refuse 2526 read as unsigned where a signed number is held.
    if (held.is_number()) return value.is_number();
    return held.type() == value.type();
}

// A number written whole as text ("2526", "-1", "7.5"), of the kind `held` is.
std::optional<nlohmann::json> numberFromText(const std::string& text, const nlohmann::json& held) {
    if (text.empty() || text.size() > 40) return std::nullopt;
    // Parsing without exceptions marks bad text as discarded. JSON's number rules apply, so "007"
    // and "+5" are refused, and so is "12 apples".
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_number()) return std::nullopt;
    // Whole where the store keeps a whole number.
    if ((held.is_number_integer() || held.is_number_unsigned()) && !parsed.is_number_integer() &&
        !parsed.is_number_unsigned())
        return std::nullopt;
    return parsed;
}

// `value` as the kind the store holds for its key, when it says the same
// plainly: a number or a Boolean written as text (an earlier version kept
// the mail port as text), a Boolean as 0 or 1, a number or a Boolean as
// text. None for anything else.
std::optional<nlohmann::json> converted(const nlohmann::json& held, const nlohmann::json& value) {
    // A value of the right kind passes through untouched; the conversions below run only on a
    // mismatch.
    if (sameKind(held, value)) return value;
    if (held.is_number() && value.is_string()) return numberFromText(value.get<std::string>(), held);
    if (held.is_boolean()) {
        if (value.is_string()) {
            const auto& text = value.get_ref<const std::string&>();
            if (text == "true" || text == "1") return nlohmann::json(true);
            if (text == "false" || text == "0") return nlohmann::json(false);
        }
        // Only the whole numbers 0 and 1 are taken as Booleans; 2 or 1.0 ends in none.
        if (value.is_number_integer() || value.is_number_unsigned()) {
            if (value == 1) return nlohmann::json(true);
            if (value == 0) return nlohmann::json(false);
        }
        return std::nullopt;
    }
    // The JSON spelling becomes the text: 2526 turns into "2526" and true into "true".
    if (held.is_string() && (value.is_number() || value.is_boolean())) return nlohmann::json(value.dump());
    return std::nullopt;
}

}  // namespace

const std::set<std::string>& excludedKeys() {
    // Built once, on the first call, from the key sets of other components plus the keys named
    // here. A new setting that must stay out of exports and imports has to be added to one of
    // these sources.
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
    // Exporting needs dictionaryRepresentation to list the stored settings, so a default store
    // that is not a QMSettingsSuite ends in an exception.
    const auto* suite = dynamic_cast<const QMSettingsSuite*>(&QMDefaults::store());
    if (!suite) throw QMSettingsIOError::invalidFile();
    return exportData(*suite);
}

int importData(std::string_view bytes, QMPreferenceStore& store, int* leftAsDefaults,
               std::vector<std::string>* leftOut) {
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
    std::vector<std::pair<std::string, nlohmann::json>> kept;
    std::vector<std::string> notKept;
    std::size_t valueBytes = 0;
    int count = 0, defaults = 0;
    for (const auto& [key, read] : preferences->items()) {
        if (!isImportable(key) || read.is_null()) continue;
        // Adds up the serialised size of the importable values, including those refused further
        // down; skipped keys cost nothing. Passing the limit rejects the whole import.
        valueBytes += read.dump().size();
        if (valueBytes > maxValueBytes) throw QMSettingsIOError::invalidFile();
        auto held = store.object(key);
        // With nothing held under the key there is no kind to match, so the value is accepted as
        // read.
        auto value = held ? converted(*held, read) : std::optional<nlohmann::json>(read);
        if (!value) {
            notKept.push_back(key);
            continue;
        }
        // Counts accepted settings, including those the defaults already answer: with five
        // accepted and two matching defaults, the count is 5, `defaults` is 2 and three are
        // written. A value equal to one explicitly stored is written again and not treated as a
        // default.
        ++count;
        // The registered default already answers it.
        if (held && *held == *value && !store.storedObject(key)) {
            ++defaults;
            continue;
        }
        kept.emplace_back(key, std::move(*value));
    }
    // Every throw in this function lies above this loop, so a rejected document leaves the store
    // as it was.
    for (const auto& [key, value] : kept) store.set(value, key);
    if (leftAsDefaults) *leftAsDefaults = defaults;
    if (leftOut) *leftOut = std::move(notKept);
    return count;
}

int importData(std::string_view bytes, int* leftAsDefaults, std::vector<std::string>* leftOut) {
    return importData(bytes, QMDefaults::store(), leftAsDefaults, leftOut);
}

std::string importedText(std::string_view verb, int count, int leftAsDefaults, const std::vector<std::string>& leftOut) {
    std::string text = importedText(verb, count, leftAsDefaults);
    if (leftOut.empty()) return text;
    std::string keys;
    for (const auto& key : leftOut) keys += (keys.empty() ? "" : ", ") + key;
    // A list of keys longer than 300 bytes gives way to a count, such as "40 of them", to keep the
    // message short.
    if (keys.size() > 300) keys = std::to_string(leftOut.size()) + " of them";
    return text + (leftOut.size() == 1 ? " 1 setting wasn’t imported: its value isn’t of the kind kept for it ("
                                       : " " + std::to_string(leftOut.size()) +
                                             " settings weren’t imported: their values aren’t of the kinds "
                                             "kept for them (") +
                  keys + ").";
}

std::string importedText(std::string_view verb, int count, int leftAsDefaults) {
    // `count` includes the settings left as defaults, so it must not be smaller than
    // leftAsDefaults. With the verb "Imported", 5 and 2 give "Imported 3 settings; 2 matched the
    // defaults and weren’t stored.", while 5 and 5 give "Nothing to store: all 5 settings matched
    // the defaults."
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
