#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A 128-bit identifier. Its text is the 36-character hyphenated form with
// upper-case hexadecimal digits; parsing accepts either case.
class QMUUID {
public:
    QMUUID() = default;  // all zero
    explicit QMUUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A new random (version 4) identifier.
    static QMUUID random();
    // Parses the hyphenated form in either case; none for anything else.
    static std::optional<QMUUID> parse(std::string_view text);

    std::string uuidString() const;  // upper case
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool isNil() const;

    auto operator<=>(const QMUUID&) const = default;
    bool operator==(const QMUUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

template <>
struct std::hash<QMUUID> {
    std::size_t operator()(const QMUUID& id) const noexcept;
};
