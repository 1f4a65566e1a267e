#pragma once

// A project's `.swift-version` file: the Swift version the project asks for,
// on the first non-blank line of the file in the project folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct QMSwiftVersionFile {
    static constexpr std::string_view filename = ".swift-version";

    // The first line of <projectRoot>/.swift-version that is not blank after
    // trimming spaces and tabs, trimmed. None when the file is missing, not
    // UTF-8 or holds only blank lines. Never throws.
    static std::optional<std::string> read(const std::filesystem::path& projectRoot);

    // Makes the file agree with `version`. A present, non-empty version is
    // written (followed by a line feed, replacing the file atomically) unless
    // read() already gives exactly that text; an absent or empty version
    // deletes an existing file. True when it wrote or deleted, which says a
    // change was attempted, not that it succeeded. Never throws.
    static bool sync(const std::optional<std::string>& version, const std::filesystem::path& projectRoot);

    // A .swift-version file far larger than any version is not read.
    static constexpr std::size_t maxFileBytes = 64 * 1024;
};
