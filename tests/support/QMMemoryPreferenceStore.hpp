#pragma once

// A settings store kept in memory, for tests that hand services a store.

#include "Core/QMPreferenceStore.hpp"

#include <map>
#include <optional>
#include <string>

namespace qmtest {

class MemoryPreferenceStore : public QMPreferenceStore {
public:
    std::optional<Value> object(const std::string& key) const override {
        auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    void set(const std::optional<Value>& value, const std::string& key) override {
        if (value && !value->is_null())
            values[key] = *value;
        else
            values.erase(key);
    }
    void registerDefaults(const std::map<std::string, Value>&) override {}
    std::map<std::string, Value> values;
};

}  // namespace qmtest
