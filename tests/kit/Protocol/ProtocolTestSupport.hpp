#pragma once

// Checks shared by the protocol tests: a value against its golden socket
// text, and texts that must fail to decode.

#include "Core/Json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qmtest {

inline constexpr const char* invalidNumberOfKeys = "Invalid number of keys found, expected one.";

// `value` encodes to exactly `golden`, and `golden` decodes to a value that
// encodes the same again (and equals `value` where the type has equality).
template <class T>
void expectGolden(const T& value, const std::string& golden, const std::string& label = {}) {
    SCOPED_TRACE(label.empty() ? golden : label);
    EXPECT_EQ(qm::json::toSocketText(value), golden);
    try {
        T back = qm::json::fromSocketText<T>(golden);
        EXPECT_EQ(qm::json::toSocketText(back), golden);
        if constexpr (std::equality_comparable<T>) {
            EXPECT_TRUE(back == value);
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "golden text did not decode: " << e.what();
    }
}

// `text` fails to decode as T with the given kind (and description, when given).
template <class T>
void expectDecodingFailure(const std::string& text, qm::json::DecodingError::Kind kind,
                           std::optional<std::string> description = std::nullopt) {
    SCOPED_TRACE(text);
    try {
        qm::json::fromSocketText<T>(text);
        ADD_FAILURE() << "decoded";
    } catch (const qm::json::DecodingError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        if (description) {
            EXPECT_EQ(e.description(), *description);
        }
    }
}

}  // namespace qmtest
