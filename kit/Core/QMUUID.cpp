#include "QMUUID.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <stdexcept>

QMUUID QMUUID::random() {
    // The kernel's generator: nothing to set up first (a program that never
    // needs the crypto library for anything else does not load its state for a
    // name), and 16 bytes never come back short once it is seeded.
    std::array<std::uint8_t, 16> b{};
    ssize_t got = -1;
    do {
        got = ::getrandom(b.data(), b.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(b.size())) {
        // Without getrandom (a very old kernel): the standard library's
        // non-deterministic source.
        std::random_device rd;
        for (auto& x : b) x = static_cast<std::uint8_t>(rd());
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return QMUUID(b);
}

namespace {

// The value of each hexadecimal digit (either case); -1 for any other byte.
constexpr std::array<std::int8_t, 256> hexValues = [] {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
    return table;
}();

// Where the two digits of each byte stand in the 36-character text.
constexpr std::array<std::uint8_t, 16> digitPositions = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

std::optional<QMUUID> QMUUID::parse(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    int invalid = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hexValues[static_cast<unsigned char>(text[digitPositions[i]])];
        const int lo = hexValues[static_cast<unsigned char>(text[digitPositions[i] + 1])];
        invalid |= hi | lo;  // a -1 sets the sign bit
        b[i] = static_cast<std::uint8_t>(((hi & 0x0F) << 4) | (lo & 0x0F));
    }
    if (invalid < 0) return std::nullopt;
    return QMUUID(b);
}

std::string QMUUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s(36, '-');
    for (std::size_t i = 0; i < 16; ++i) {
        s[digitPositions[i]] = digits[bytes_[i] >> 4];
        s[digitPositions[i] + 1] = digits[bytes_[i] & 0x0F];
    }
    return s;
}

bool QMUUID::isNil() const {
    for (auto x : bytes_)
        if (x != 0) return false;
    return true;
}

std::size_t std::hash<QMUUID>::operator()(const QMUUID& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto x : id.bytes()) h = (h ^ x) * 1099511628211ull;
    return h;
}
