#pragma once

// The settings store through which services read and write their settings,
// so that they can be handed any store. Values keep their JSON type: a
// Boolean stays a Boolean and the text "true" stays text.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class QMPreferenceStore {
public:
    using Value = nlohmann::json;

    virtual ~QMPreferenceStore() = default;

    // The stored value of any kind, else the registered default, else none.
    virtual std::optional<Value> object(const std::string& key) const = 0;
    // The stored value only, leaving the registered defaults aside: what was
    // set rather than what the store falls back to. A store that keeps no
    // registered defaults answers as object().
    virtual std::optional<Value> storedObject(const std::string& key) const { return object(key); }
    // Stores a value under the key; none (or a JSON null) removes the key.
    virtual void set(const std::optional<Value>& value, const std::string& key) = 0;
    // Values that object() answers for keys that are not set. Never written.
    virtual void registerDefaults(const std::map<std::string, Value>& defaults) = 0;

    void removeObject(const std::string& key) { set(std::nullopt, key); }

    // The value as a Boolean: a Boolean as it is, a number when not zero, the
    // texts "true"/"yes" (any case) or a non-zero number text; false otherwise
    // and when unset.
    bool boolForKey(const std::string& key) const;
    // The value as a number: numbers, Booleans as 1 or 0, number texts; 0 otherwise.
    double doubleForKey(const std::string& key) const;
    // As doubleForKey, cut to a whole number.
    std::int64_t integerForKey(const std::string& key) const;
    // Texts as they are, numbers as their text; none otherwise.
    std::optional<std::string> stringForKey(const std::string& key) const;
};
