#pragma once

// A change of a project that failed after the sheet that asked for it had
// closed (a removal the owner refused, a rename that went wrong): shown as a
// notice until dismissed. `id` is unique per failure, so that a second failure
// of the same kind is a notice of its own.

#include <cstdint>
#include <exception>
#include <string>

struct QMProjectOperationFailure {
    std::int64_t id = 0;
    std::string title;
    std::string message;

    bool operator==(const QMProjectOperationFailure&) const = default;
};

namespace qm {

// The user-facing text of a caught error.
inline std::string errorDescription(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "An unknown error occurred.";
}

}  // namespace qm
