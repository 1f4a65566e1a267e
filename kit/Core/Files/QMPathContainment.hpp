#pragma once
// Whether a path lies in a folder, by whole components ("/usr/local" is in
// "/usr", "/usrx" is not); a trailing separator on the folder changes nothing.
// Both paths are taken as they are: normalise them first where that matters.
#include <filesystem>

namespace qm::file {

inline bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace qm::file
