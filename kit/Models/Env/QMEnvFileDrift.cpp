/*
 * Compares the stored variables with those of the .env file and turns the differences into
 * messages or an updated list. The constructor does the comparing and fills `added` and `changed`;
 * the other methods read just these two, so they describe the lists as they were at construction.
 * A key found on both sides is judged by its effective entry on each, where a turned-off entry
 * counts as having no value.
 */
#include "Models/Env/QMEnvFileDrift.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>

namespace {

using Variables = std::vector<QMEnvironmentVariable>;

// The entry a server gets for each key: the last enabled one, else the last
// one. Made once per list, so that comparing long lists stays linear.
class Effective {
public:
    // Keeps pointers into `list`, which must outlive this object and stay unchanged while it is
    // used.
    explicit Effective(const Variables& list) {
        for (const auto& v : list) {
            auto& entry = entries_[v.key];
            entry.last = &v;
            if (v.isEnabled) entry.lastEnabled = &v;
        }
    }
    const QMEnvironmentVariable* operator()(const std::string& key) const {
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        return it->second.lastEnabled ? it->second.lastEnabled : it->second.last;
    }

private:
    struct Entry {
        const QMEnvironmentVariable* last = nullptr;
        const QMEnvironmentVariable* lastEnabled = nullptr;
    };
    std::unordered_map<std::string, Entry> entries_;
};

// What a stored value reads back as after the program writes it to .env.
std::string roundTripped(const QMEnvironmentVariable& variable) {
    try {
        // The file's side has already been through the parser, which turns bytes that are no UTF-8
        // into U+FFFD. Sending the stored value the same way keeps such a change from showing up
        // as drift. The copy is enabled and has no comment, so its value alone matters.
        auto text = QMEnvironmentVariable::dotenvFileContents(
            {QMEnvironmentVariable{variable.id, variable.key, variable.value, std::nullopt, true}});
        auto parsed = QMEnvironmentVariable::parse(text);
        if (!parsed.empty()) return parsed.back().value;
    } catch (const QMEnvironmentVariable::WriteError&) {
        // A key or value the file cannot hold compares as it is.
    }
    return variable.value;
}

std::string list(const std::vector<std::string>& keys, std::size_t limit) {
    auto joined = [&keys](std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            out += keys[i];
        }
        return out;
    };
    // With a limit of 3, five keys give "A, B, C and 2 more", and three give "A, B and C".
    if (keys.size() > limit) return joined(limit) + " and " + std::to_string(keys.size() - limit) + " more";
    if (keys.size() < 2) return keys.empty() ? std::string() : keys.front();
    return joined(keys.size() - 1) + " and " + keys.back();
}

}  // namespace

QMEnvFileDrift::QMEnvFileDrift(const Variables& stored, const Variables& file) {
    std::unordered_set<std::string> storedKeys;
    // Turned-off entries count as known too, so a variable switched off in the program is not
    // reported as added.
    for (const auto& v : stored) storedKeys.insert(v.key);
    for (const auto& v : file)
        if (!storedKeys.contains(v.key)) added.push_back(v);

    const Effective inFile(file), inStored(stored);
    std::unordered_set<std::string> visited;
    for (const auto& v : stored) {
        // The insert fails for a key met before, so a key stored several times yields at most one
        // change.
        if (v.key.empty() || !visited.insert(v.key).second) continue;
        const QMEnvironmentVariable* fileEntry = inFile(v.key);
        if (!fileEntry) continue;
        const QMEnvironmentVariable* storedEntry = inStored(v.key);
        // None stands for turned off. Two turned-off entries therefore match whatever their
        // values, while on against off always differs, even with equal values.
        std::optional<std::string> storedSide =
            storedEntry->isEnabled ? std::optional(roundTripped(*storedEntry)) : std::nullopt;
        std::optional<std::string> fileSide = fileEntry->isEnabled ? std::optional(fileEntry->value) : std::nullopt;
        if (storedSide != fileSide) changed.push_back({v.key, *storedEntry, *fileEntry});
    }
}

std::vector<std::string> QMEnvFileDrift::addedKeys() const {
    std::vector<std::string> keys;
    std::set<std::string> met;
    // `added` may hold a key several times; each is named once, at its first place.
    for (const auto& v : added)
        if (met.insert(v.key).second) keys.push_back(v.key);
    return keys;
}

std::vector<std::string> QMEnvFileDrift::changedKeys() const {
    std::vector<std::string> keys;
    for (const auto& c : changed) keys.push_back(c.key);
    return keys;
}

std::optional<std::string> QMEnvFileDrift::changedSummary() const {
    if (changed.empty()) return std::nullopt;
    if (changed.size() == 1) return changed.front().key + " differs from .env";
    return std::to_string(changed.size()) + " values differ from .env — " + list(changedKeys(), 3);
}

std::optional<std::string> QMEnvFileDrift::launchNote() const {
    // Added variables alone produce no note, because the summary looks at `changed` only.
    auto summary = changedSummary();
    if (!summary) return std::nullopt;
    return "[Quillmere] " + *summary + ". The server gets " +
           (changed.size() == 1 ? "Quillmere's value, which overrides" : "Quillmere's values, which override") +
           " the file — use Update from .env in the Environment tab to switch.";
}

Variables QMEnvFileDrift::applied(const Variables& variables, bool includingAdded) const {
    std::unordered_map<std::string, const QMEnvironmentVariable*> fromFile;
    // The pointers refer to this object's own `changed`, which stays untouched while the copy in
    // `out` is edited.
    for (const auto& c : changed) fromFile[c.key] = &c.file;
    Variables out = variables;
    // Each entry with a changed key takes the file's value and flag, duplicates included; its id
    // and comment stay.
    for (auto& v : out) {
        auto it = fromFile.find(v.key);
        if (it == fromFile.end()) continue;
        v.value = it->second->value;
        v.isEnabled = it->second->isEnabled;
    }
    if (includingAdded) out.insert(out.end(), added.begin(), added.end());
    return out;
}
