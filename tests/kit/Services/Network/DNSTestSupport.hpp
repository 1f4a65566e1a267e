#pragma once

// Building DNS query datagrams for the responder's tests.

#include <cstdint>
#include <string>
#include <vector>

namespace qmtest::dns {

inline void appendU16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

// The wire form of a name: each label with its length, then a zero.
inline std::string encodeName(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& label : labels) {
        out += static_cast<char>(label.size());
        out += label;
    }
    out += '\0';
    return out;
}

inline std::string header(std::uint16_t id, std::uint16_t flags = 0x0100, std::uint16_t questions = 1) {
    std::string out;
    appendU16(out, id);
    appendU16(out, flags);
    appendU16(out, questions);
    appendU16(out, 0);
    appendU16(out, 0);
    appendU16(out, 0);
    return out;
}

inline std::string typeAndClass(std::uint16_t type, std::uint16_t klass) {
    std::string out;
    appendU16(out, type);
    appendU16(out, klass);
    return out;
}

// A query with one question.
inline std::string query(std::uint16_t id, const std::vector<std::string>& labels, std::uint16_t type = 1,
                         std::uint16_t klass = 1) {
    return header(id) + encodeName(labels) + typeAndClass(type, klass);
}

}  // namespace qmtest::dns
