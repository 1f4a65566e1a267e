#pragma once

// Names the running copy of the application, for window titles, banners and
// notification titles of scratch states: where it runs from, " · " and the
// process id.
//
// "Installed" for a program under /usr, /opt or ~/.local; for a program in a
// build tree (a folder holding CMakeCache.txt above the program's folder) the
// name of the folder the build tree sits in; else "Local".

#include <filesystem>
#include <string>

struct QMInstance {
    // Where a program at `executable` runs from, with `home` as the user's
    // home folder.
    static std::string source(const std::filesystem::path& executable, const std::filesystem::path& home);
    // The same for this program.
    static std::string source();
    static int processID();
    static std::string label();
};
