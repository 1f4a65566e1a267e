#pragma once

// The engines' administrative login "quillmere" and its secret. The secret is
// random, made once per data root and kept there in a file only its owner can
// read; it reaches the engines' clients through their environment
// (PGPASSWORD, MYSQL_PWD), never through an argument.

#include <filesystem>
#include <string>
#include <string_view>

struct QMEngineAdmin {
    static constexpr std::string_view userName = "quillmere";
    static constexpr std::string_view secretFileName = ".quillmere-admin-secret";

    static std::filesystem::path secretFile(const std::filesystem::path& dataRoot) {
        return dataRoot / secretFileName;
    }
    // The secret of the data root, made (mode 0600) when there is none yet.
    // Throws std::filesystem::filesystem_error when it can be neither read nor made.
    static std::string secret(const std::filesystem::path& dataRoot);
    // A new random password (48 hexadecimal digits).
    static std::string randomSecret();
};
