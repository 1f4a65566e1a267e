#pragma once

// What a restore that ended without a word (a kill, a crash) leaves for the
// sweep: its mark, held by no running restore, and whatever `alsoLeaves`
// writes while the mark is there.

#include "Services/Databases/Restore/QMRestoreSteps.hpp"

#include <filesystem>
#include <functional>

namespace qmtest {

// True when the mark (and what `alsoLeaves` wrote) is there.
bool leaveCutShortRestore(const std::filesystem::path& dataRoot, const qm::restore::RestoreMark::Names& names,
                          const std::function<void()>& alsoLeaves = {});

}  // namespace qmtest
