#pragma once

#include "Core/Json.hpp"

#include <filesystem>
#include <string>

// One installed Swift toolchain that can build and run projects.
struct QMToolchain {
    std::string id;               // "default" for the system's own toolchain, else the bundle's identifier
    std::string version;          // major.minor or major.minor.patch
    std::filesystem::path path;   // "/usr/bin" for the default toolchain, else the bundle folder
    bool isDefault = false;

    bool operator==(const QMToolchain&) const = default;

    // "Swift 6.0", or "Swift 5.10 (Default)" for the system's own toolchain.
    std::string displayName() const {
        return "Swift " + version + (isDefault ? " (Default)" : "");
    }
};

QM_JSON_FIELDS(QMToolchain, QM_FIELD(QMToolchain, id), QM_FIELD(QMToolchain, version), QM_FIELD(QMToolchain, path),
               QM_FIELD(QMToolchain, isDefault))
