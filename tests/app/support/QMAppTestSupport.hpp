#pragma once

// Helpers of the application's tests: turning the GUI event loop until
// something happened, and running a GUI coroutine to its end.

#include "Services/Async/QMQtExecutor.hpp"
#include "Services/Async/QMTask.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFont>
#include <QFontDatabase>
#include <QTextDocumentFragment>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace qmtest {

// What a tooltip, message-box text or label text shows: rich text read as
// Qt reads it, anything else as it is.
inline QString shownText(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    return QTextDocumentFragment::fromHtml(text).toPlainText();
}

// Runs the GUI event loop until `done` answers true or the time runs out;
// answers `done()` at the end.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The font asks for a fixed-pitch face: the platform's fixed font, a
// monospace style hint, or fixed pitch itself. The face fontconfig then picks,
// and whether Qt reports that face as fixed pitch, depends on the fonts the
// machine has, so tests look at what the view asked for.
inline bool asksForFixedPitch(const QFont& font) {
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    return font.fixedPitch() || font.styleHint() == QFont::Monospace || font.styleHint() == QFont::TypeWriter ||
           font.family() == fixed.family();
}

// Turns the event loop for a while, letting posted work run.
inline void spin(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs a coroutine on the GUI thread to its end (turning the event loop) and
// answers its value; its error is rethrown. Fails the wait after `timeout`.
template <class T>
T runOnGui(qm::async<T> operation, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    std::exception_ptr error;
    bool finished = false;
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Value> value;
    auto wrapper = [](qm::async<T> operation, std::exception_ptr* error, std::optional<Value>* value) -> qm::async<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(operation);
                value->emplace(true);
            } else {
                value->emplace(co_await std::move(operation));
            }
        } catch (...) {
            *error = std::current_exception();
        }
    };
    auto task = QMTask::spawn(wrapper(std::move(operation), &error, &value), [&finished] { finished = true; });
    if (!runUntil([&] { return finished; }, timeout)) {
        task.cancel();
        runUntil([&] { return finished; }, std::chrono::milliseconds(2000));
        throw std::runtime_error("the GUI coroutine did not finish in time");
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace qmtest
