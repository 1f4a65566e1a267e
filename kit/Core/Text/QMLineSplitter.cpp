/*
 * Cuts a byte stream that arrives in arbitrary chunks into decoded text lines. lines() appends
 * each chunk to pending_, hands out what is complete and keeps the rest for the next call;
 * finish() hands out the remainder once the stream has ended. Decoding waits until a line or piece
 * is cut, so a character split between two chunks is joined first.
 */
#include "Core/Text/QMLineSplitter.hpp"

#include "Core/Text/QMLossyUTF8.hpp"
#include "Core/Text/QMText.hpp"

namespace {

std::string decodeLine(std::string_view bytes) {
    std::string line = qm::decodeUTF8Lossy(bytes);
    // Drops the carriage return of a "\r\n" ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A cut point at most `limit` bytes in that does not split a UTF-8 character.
std::size_t cutPoint(std::string_view bytes, std::size_t limit) {
    // `bytes` must be longer than `limit`, as bytes[limit] is read. With a limit of 8 and a
    // two-byte character at 7 and 8, the cut moves back to 7. Three steps suffice, since a UTF-8
    // character has at most four bytes.
    std::size_t cut = limit;
    for (int back = 0; back < 3 && cut > 0; ++back) {
        const unsigned char c = static_cast<unsigned char>(bytes[cut]);
        if ((c & 0xC0) != 0x80) break;  // not a continuation byte: a character starts here
        --cut;
    }
    // A cut of 0 would hand out nothing and leave the caller looping on the same bytes.
    return cut == 0 ? limit : cut;
}

}  // namespace

std::vector<std::string> QMLineSplitter::lines(std::string_view bytes) {
    std::vector<std::string> result;
    // Bytes kept from earlier calls hold no line feed, so the search starts at the new ones.
    const std::size_t searchFrom = pending_.size();
    pending_.append(bytes);
    std::size_t start = 0;
    std::size_t scan = searchFrom;
    for (;;) {
        const std::size_t feed = pending_.find('\n', scan);
        const std::size_t limit = start + maximumLineLength;
        if (feed != std::string::npos && feed <= limit) {
            std::string line = decodeLine(std::string_view(pending_).substr(start, feed - start));
            // Empty lines are dropped, including those that held just a carriage return.
            if (!line.empty()) result.push_back(std::move(line));
            start = feed + 1;
            scan = start;
        } else if (pending_.size() > limit) {
            // No line feed within the bound: hand out a full-length piece.
            const std::size_t cut = cutPoint(std::string_view(pending_).substr(start), maximumLineLength);
            result.push_back(qm::decodeUTF8Lossy(std::string_view(pending_).substr(start, cut)));
            start += cut;
            scan = start;
        } else {
            break;
        }
    }
    // Erased once at the end, so the remaining bytes move once and not for every line.
    pending_.erase(0, start);
    return result;
}

std::optional<std::string> QMLineSplitter::finish() {
    const std::string text = qm::decodeUTF8Lossy(pending_);
    // Leaves the splitter empty, so a second finish() answers none.
    pending_.clear();
    std::size_t first = 0, last = text.size();
    while (first < last) {
        const auto scalar = qm::text::decodeScalar(text, first);
        if (!qm::text::isWhitespace(scalar.value)) break;
        first += scalar.length;
    }
    while (last > first) {
        // Steps back over continuation bytes to the start of the last character: for E3 80 80 that
        // is two bytes back, at E3. Decoding from the middle would misread it.
        std::size_t begin = last - 1;
        while (begin > first && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        const auto scalar = qm::text::decodeScalar(text, begin);
        if (!qm::text::isWhitespace(scalar.value)) break;
        last = begin;
    }
    if (first >= last) return std::nullopt;
    return text.substr(first, last - first);
}
