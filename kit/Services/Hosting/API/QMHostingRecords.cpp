/*
 * Turns reply bodies of the hosting service into typed records. decodeReply parses the JSON and
 * decodes it with replyContext, which routes dates through readDate. A failure in any of these
 * steps leaves as one invalidResponse error, so callers never see a DecodingError.
 */
#include "Services/Hosting/API/QMHostingRecords.hpp"

#include "Services/Hosting/API/QMPublishError.hpp"

#include <chrono>

namespace qm::hosting {

bool isTerminal(QMDeploymentStatus status) {
    return status == QMDeploymentStatus::succeeded || status == QMDeploymentStatus::failed;
}

namespace {

// "…THH:MM:SS.fff<zone>": the date without its fraction and the fraction in
// microseconds; none when there is no well-formed fraction.
std::optional<QMDate> parseWithFraction(std::string_view text) {
    auto t = text.find('T');
    // The size check comes first so that text[t + 9], the place right after HH:MM:SS, exists.
    if (t == std::string_view::npos || text.size() < t + 10 || text[t + 9] != '.') return std::nullopt;
    std::size_t start = t + 10, end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == start) return std::nullopt;
    std::string whole(text.substr(0, t + 9));
    whole += text.substr(end);
    auto date = qm::date::parseISO8601(whole);
    if (!date) return std::nullopt;
    long long micros = 0;
    // Always takes six digits: missing ones count as 0 and later ones are dropped, so ".25" gives
    // 250000 and ".1234567" gives 123456.
    for (std::size_t i = start; i < start + 6; ++i) micros = micros * 10 + (i < end ? text[i] - '0' : 0);
    return *date + std::chrono::microseconds(micros);
}

}  // namespace

QMDate readDate(const qm::json::Json& j) {
    if (j.is_string()) {
        const auto& text = j.get_ref<const std::string&>();
        if (auto d = parseWithFraction(text)) return *d;
        // Text with a dot that yielded no date above is not tried again and ends in the throw.
        if (text.find('.') == std::string::npos)
            if (auto d = qm::date::parseISO8601(text)) return *d;
    } else if (j.is_number()) {
        double seconds = j.get<double>();
        if (std::isfinite(seconds)) return qm::date::fromSecondsSince1970(seconds);
    }
    throw qm::json::DecodingError(qm::json::DecodingError::Kind::dataCorrupted, "Unrecognized date format");
}

template <class T>
T decodeReply(std::string_view body) {
    try {
        return qm::json::decode<T>(qm::json::parse(body), replyContext);
    } catch (const std::exception&) {
        throw QMPublishError::invalidResponse();
    }
}

// The template's body is visible only here, so each record type passed to decodeReply elsewhere
// needs its line in this list, or linking fails.
template QMHostingHealth decodeReply<QMHostingHealth>(std::string_view);
template QMSubdomainAvailability decodeReply<QMSubdomainAvailability>(std::string_view);
template QMSite decodeReply<QMSite>(std::string_view);
template QMRuntime decodeReply<QMRuntime>(std::string_view);
template QMDeployAccepted decodeReply<QMDeployAccepted>(std::string_view);
template QMDeploymentLogs decodeReply<QMDeploymentLogs>(std::string_view);
template QMGitConnection decodeReply<QMGitConnection>(std::string_view);
template QMDeployResult decodeReply<QMDeployResult>(std::string_view);

}  // namespace qm::hosting
