/*
 * Reads the version text from a project's version file, and writes or deletes that file to match a
 * wanted version. Writing first asks the reader what the file says now, so a file that already
 * gives the wanted text keeps its exact bytes, further lines included.
 */
#include "Services/Projects/Files/QMSwiftVersionFile.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Text/QMText.hpp"

namespace fs = std::filesystem;

std::optional<std::string> QMSwiftVersionFile::read(const fs::path& projectRoot) {
    std::error_code ec;
    auto bytes = qm::file::readBounded(projectRoot / std::string(filename), maxFileBytes, ec);
    if (!bytes || !qm::text::isValidUTF8(*bytes)) return std::nullopt;
    std::string_view text = *bytes;
    std::size_t lineStart = 0;
    auto takeLine = [&](std::size_t end) -> std::optional<std::string> {
        auto line = qm::text::trimBlanks(text.substr(lineStart, end - lineStart));
        if (!line.empty()) return std::string(line);
        return std::nullopt;
    };
    // Whole scalars are decoded so that line breaks of several bytes are found too. For "\n 5.9
    // \n" the first break closes an empty line and moves lineStart to 1; the second, at 6, yields
    // "5.9".
    for (std::size_t i = 0; i < text.size();) {
        auto sc = qm::text::decodeScalar(text, i);
        bool lineBreak = sc.value == '\n' || sc.value == '\r' || sc.value == 0x0B || sc.value == 0x0C ||
                         sc.value == 0x85 || sc.value == 0x2028 || sc.value == 0x2029;
        if (!lineBreak) {
            i += sc.length;
            continue;
        }
        if (auto found = takeLine(i)) return found;
        i += sc.length;
        if (sc.value == '\r' && i < text.size() && text[i] == '\n') ++i;
        lineStart = i;
    }
    // The last line may have no line break after it.
    return takeLine(text.size());
}

bool QMSwiftVersionFile::sync(const std::optional<std::string>& version, const fs::path& projectRoot) {
    const fs::path file = projectRoot / std::string(filename);
    if (version && !version->empty()) {
        // A missing, oversized or invalid file reads as none, which never equals a version, so it
        // is written anew.
        if (read(projectRoot) == *version) return false;
        try {
            qm::file::writeAtomically(file, *version + "\n", 0644);
        } catch (const std::exception&) {
            // A folder that cannot be written (an unreachable volume) keeps its file.
        }
        return true;
    }
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    fs::remove(file, ec);
    return true;
}
