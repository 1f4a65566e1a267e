/*
 * Picks the wording of a sweep's label from its total, completed count and current item.
 */
#include "Models/Notices/QMSweepTitle.hpp"

#include <algorithm>

std::string qm::sweepTitle(const std::string& verb, const std::optional<QMSweepProgress>& progress) {
    const std::string ellipsis = "\u2026";
    if (!progress || progress->total < 1) return verb + ellipsis;
    if (progress->total == 1 && !progress->current.empty()) return verb + " " + progress->current + ellipsis;
    // Counts the item under way, so 1 completed of 5 reads "2 of 5"; the cap avoids "6 of 5" at
    // the end.
    auto n = std::min(progress->completed + 1, progress->total);
    auto counted = std::to_string(n) + " of " + std::to_string(progress->total);
    if (!progress->current.empty()) return verb + " " + progress->current + " (" + counted + ")" + ellipsis;
    return verb + " " + counted + ellipsis;
}
