/*
 * Fetches the release feed, compares its version with the running one and tells the delegate what
 * came of it. The start, the daily timer and the user's own request all go through
 * checkForUpdates(), which spawns check() as a task. The checking_ flag, raised before the task
 * and lowered at its end, keeps a second check from starting meanwhile. start() must come first,
 * since no check is allowed before it.
 */
#include "Services/Updates/QMFeedUpdater.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "Services/Hosting/API/QMHTTPSession.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>
#include <vector>

#ifndef QM_UPDATE_FEED_URL
#define QM_UPDATE_FEED_URL "https://updates.quillmere.invalid/linux/release.json"
#endif

std::string QMFeedUpdater::defaultFeedURL() { return QM_UPDATE_FEED_URL; }

QMFeedUpdater::QMFeedUpdater(qm::Executor kitExecutor, QMPreferenceStore& defaults, std::string feedURL,
                             std::string currentVersion, QObject* parent)
    : QObject(parent),
      kit_(std::move(kitExecutor)),
      defaults_(defaults),
      feedURL_(std::move(feedURL)),
      currentVersion_(std::move(currentVersion)) {
    timer_.setInterval(automaticCheckIntervalMs);
    // The setting is read at each tick, so a change applies without touching the timer. A tick
    // that falls into a running check is skipped.
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (automaticallyChecksForUpdates() && canCheckForUpdates()) checkForUpdates();
    });
}

QMFeedUpdater::~QMFeedUpdater() = default;

void QMFeedUpdater::start() {
    if (started_) return;
    // Set before the delegate is told, because canCheckForUpdates() depends on it.
    started_ = true;
    if (delegate.canCheckChanged) delegate.canCheckChanged();
    timer_.start();
    if (automaticallyChecksForUpdates()) checkForUpdates();
}

bool QMFeedUpdater::automaticallyChecksForUpdates() const {
    return defaults_.boolForKey(std::string(automaticChecksKey));
}

void QMFeedUpdater::setAutomaticallyChecksForUpdates(bool value) {
    // Stores the setting only; turning it on starts no check before the next tick.
    defaults_.set(value, std::string(automaticChecksKey));
}

void QMFeedUpdater::setChecking(bool value) {
    if (checking_ == value) return;
    checking_ = value;
    if (delegate.canCheckChanged) delegate.canCheckChanged();
}

void QMFeedUpdater::checkForUpdates() {
    if (!canCheckForUpdates()) return;
    setChecking(true);
    task_ = QMTask::spawn(check());
}

qm::async<void> QMFeedUpdater::check() {
    // If the fetch or the parsing throws, failure is set and version stays empty, so version is
    // read only when failure is empty.
    std::optional<std::string> version;
    std::optional<std::string> failure;
    try {
        QMHTTPSession session;
        session.maxResponseBytes = maxFeedBytes;
        session.requestTimeoutSeconds = timeoutSeconds;
        session.resourceTimeoutSeconds = timeoutSeconds;
        QMHTTPRequest request;
        request.url = feedURL_;
        request.timeoutSeconds = timeoutSeconds;
        request.headers.emplace_back("Accept", "application/json");
        // Session and request are parameters, not captures: a coroutine keeps its parameters in
        // its own frame, while captures would go with the temporary lambda.
        auto fetching = [](QMHTTPSession session, QMHTTPRequest request) -> qm::async<QMHTTPResponse> {
            auto response = co_await session.perform(request);
            co_return response;
        }(session, request);
        auto response = co_await qm::gui::awaitOn(kit_, std::move(fetching));
        if (response.status != 200)
            throw std::runtime_error("the release feed answered with status " + std::to_string(response.status));
        version = feedVersion(response.body);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Stored before the delegate runs, so its callbacks already see the result of this check.
    lastError_ = failure;
    if (failure) {
        std::fprintf(stderr, "Quillmere: update check failed: %s\n", failure->c_str());
    } else if (isPlausibleVersion(*version) && isNewer(*version, currentVersion_)) {
        if (delegate.updateFound) delegate.updateFound(*version);
    } else {
        // Equal and older versions end here, and so does a text that isPlausibleVersion() turns
        // down.
        if (delegate.noUpdateFound) delegate.noUpdateFound();
    }
    setChecking(false);
}

std::string QMFeedUpdater::feedVersion(std::string_view body) {
    // With exceptions off, broken JSON comes back as a discarded value and gets the same message
    // as JSON of another kind.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw std::runtime_error("the release feed is not a JSON object");
    auto found = json.find("version");
    if (found == json.end() || !found->is_string() || found->get<std::string>().empty())
        throw std::runtime_error("the release feed names no version");
    return found->get<std::string>();
}

bool QMFeedUpdater::isPlausibleVersion(std::string_view version) {
    if (version.empty() || version.size() > maxVersionLength) return false;
    // True while the last character was a digit. A dot needs one before it and the end needs one
    // too, so "1.24.0" passes while ".1", "1..2" and "1.24." do not.
    bool digitBefore = false;
    for (char c : version) {
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

bool QMFeedUpdater::isNewer(std::string_view candidate, std::string_view current) {
    auto parts = [](std::string_view text) {
        std::vector<long long> numbers;
        std::size_t i = 0;
        // The "<=" lets an empty text, or the end after a last dot, still yield a part of value 0.
        while (i <= text.size()) {
            auto dot = text.find('.', i);
            auto part = text.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
            long long value = 0;
            for (char c : part) {
                if (c < '0' || c > '9') break;
                value = value * 10 + (c - '0');
                // Stopping just past a billion keeps the next multiplication from overflowing.
                if (value > 1'000'000'000) break;
            }
            numbers.push_back(value);
            if (dot == std::string_view::npos) break;
            i = dot + 1;
        }
        return numbers;
    };
    auto a = parts(candidate), b = parts(current);
    // Padded to one length, "1.24" equals "1.24.0" and is not newer. The vectors then compare
    // number by number, so "1.10" beats "1.9".
    a.resize(std::max(a.size(), b.size()), 0);
    b.resize(a.size(), 0);
    return a > b;
}
