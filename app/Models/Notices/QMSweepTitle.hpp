#pragma once

// The text of a running sweep's progress label, without its timer:
// "Updating…", "Updating Blog…", "Updating Blog (2 of 5)…", "Updating 2 of 5…".

#include "Models/QMSweepProgress.hpp"

#include <optional>
#include <string>

namespace qm {
std::string sweepTitle(const std::string& verb, const std::optional<QMSweepProgress>& progress);
}
