#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Cuts the byte stream of a pipe into text lines. Lines end at a line feed (a
// carriage return before it is dropped); empty lines are dropped; bytes that
// are not UTF-8 become U+FFFD. A run of output without any line feed is cut
// into lines of at most `maximumLineLength` bytes, so memory stays bounded
// whatever a child prints.
class QMLineSplitter {
public:
    static constexpr std::size_t maximumLineLength = 64 * 1024;

    QMLineSplitter() = default;

    // The complete lines found once `bytes` is appended (possibly none).
    std::vector<std::string> lines(std::string_view bytes);
    // The last, unterminated line trimmed of white space, or nothing; empties
    // the splitter. Called once when the pipe reaches its end.
    std::optional<std::string> finish();

private:
    std::string pending_;
};
