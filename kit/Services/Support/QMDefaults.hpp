#pragma once

// Which settings suite a process opens. Both programs open the same one: the
// suite named by the application's identifier, or, while QM_STATE_DIR names a
// scratch state folder, a scratch suite named after that folder.

#include "Core/QMPreferenceStore.hpp"

#include <optional>
#include <string>
#include <string_view>

struct QMDefaults {
    static constexpr std::string_view fallbackBundleIdentifier = "app.glimra.Quillmere";

    // While the state folder is a scratch one: the bundle identifier (or the
    // fallback), a dot and the scratch folder's name with every character
    // other than letters, digits, "-" and "_" replaced by "-". Else none.
    static std::optional<std::string> suiteName();

    // The settings store of this process, created on first use and kept for
    // the life of the process.
    static QMPreferenceStore& store();

    // The application calls this with its identifier before the first use of
    // store(); the daemon, a bare program, has none.
    static void setMainBundleIdentifier(std::optional<std::string> identifier);
    static std::optional<std::string> mainBundleIdentifier();

    // The name of the suite that store() opens, decided now.
    static std::string effectiveSuiteName();

    static std::string sanitized(std::string_view name);
};
