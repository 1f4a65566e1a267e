/*
 * Keeps preference values in a public map, so a test can seed or inspect `values` directly while
 * the service under test goes through the store interface.
 */
#pragma once

// A settings store held in memory, for services that read their settings.

#include "Core/QMPreferenceStore.hpp"

#include <map>
#include <optional>
#include <string>

namespace qmtest {

class MemoryPreferenceStore : public QMPreferenceStore {
public:
    std::optional<Value> object(const std::string& key) const override {
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    // A JSON null erases the key just as an absent value does.
    void set(const std::optional<Value>& value, const std::string& key) override {
        if (!value || value->is_null())
            values.erase(key);
        else
            values[key] = *value;
    }
    void registerDefaults(const std::map<std::string, Value>&) override {}

    std::map<std::string, Value> values;
};

}  // namespace qmtest
