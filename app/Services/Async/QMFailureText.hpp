#pragma once

// The text an operation's failure leaves in a model (a record's error, an
// entry's error): the error's own description. A cancelled task is no
// failure: its error is thrown on, so the task ends as cancelled.

#include "Services/Async/QMTask.hpp"

#include <exception>
#include <string>

namespace qm::gui {

inline std::string failureText(const std::exception_ptr& error) {
    if (isCancellation(error)) std::rethrow_exception(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

}  // namespace qm::gui
