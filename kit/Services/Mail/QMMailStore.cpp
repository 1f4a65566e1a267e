#include "Services/Mail/QMMailStore.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMDate.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Mail/QMMailParser.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".eml";

// The entries of the folder whose extension is exactly "eml", in listing
// order; none when the folder cannot be listed.
std::vector<fs::path> emlEntries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return entries;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        if (it->path().extension() == kExtension) entries.push_back(it->path());
    }
    return entries;
}

std::optional<std::int64_t> parseMillis(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

QMMailStore::QMMailStore(std::optional<fs::path> directory) : directoryOverride_(std::move(directory)) {}

fs::path QMMailStore::directory() const { return directoryOverride_ ? *directoryOverride_ : QMSupportDirectory::url() / "mail"; }

std::string QMMailStore::filename(const QMMailMessage& message) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(message.receivedAt.time_since_epoch()).count();
    return std::to_string(millis) + "-" + message.id.uuidString() + std::string(kExtension);
}

std::optional<QMMailStore::DecodedName> QMMailStore::decodeFilename(std::string_view name) {
    if (!name.ends_with(kExtension)) return std::nullopt;
    name.remove_suffix(kExtension.size());
    const auto hyphen = name.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    auto millis = parseMillis(name.substr(0, hyphen));
    if (!millis) return std::nullopt;
    auto id = QMUUID::parse(name.substr(hyphen + 1));
    if (!id) return std::nullopt;
    return DecodedName{*millis, *id};
}

void QMMailStore::save(const QMMailMessage& message) const {
    const fs::path folder = directory();
    qm::createPrivateDirectories(folder);
    qm::file::writeAtomically(folder / filename(message), message.raw, 0600);
}

std::vector<QMMailMessage> QMMailStore::loadAll() const {
    std::vector<QMMailMessage> messages;
    for (const auto& path : emlEntries(directory())) {
        auto decoded = decodeFilename(path.filename().string());
        if (!decoded) continue;
        std::error_code error;
        auto text = qm::file::readBounded(path, maxFileBytes, error);
        if (!text || !qm::text::isValidUTF8(*text)) continue;
        const QMDate time = decoded->millis <= std::numeric_limits<std::int64_t>::max() / 1000
                                ? QMDate(std::chrono::milliseconds(decoded->millis))
                                : qm::date::fromSecondsSince1970(static_cast<double>(decoded->millis) / 1000.0);
        auto message = QMMailParser::parse(*text, "", time);
        message.id = decoded->id;
        message.receivedAt = time;
        messages.push_back(std::move(message));
    }
    std::stable_sort(messages.begin(), messages.end(),
                     [](const QMMailMessage& a, const QMMailMessage& b) { return a.receivedAt > b.receivedAt; });
    return messages;
}

std::optional<fs::path> QMMailStore::fileURL(const QMUUID& id) const {
    const std::string wanted = id.uuidString();
    for (const auto& path : emlEntries(directory()))
        if (path.filename().string().find(wanted) != std::string::npos) return path;
    return std::nullopt;
}

void QMMailStore::deleteMessage(const QMUUID& id) const {
    if (auto path = fileURL(id)) {
        std::error_code ignored;
        fs::remove(*path, ignored);
    }
}

void QMMailStore::clearAll() const {
    for (const auto& path : emlEntries(directory())) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

void QMMailStore::prune(int max) const {
    auto entries = emlEntries(directory());
    const std::size_t keep = max > 0 ? static_cast<std::size_t>(max) : 0;
    if (entries.size() <= keep) return;
    std::vector<std::pair<std::int64_t, fs::path>> byAge;
    byAge.reserve(entries.size());
    for (auto& path : entries) {
        auto decoded = decodeFilename(path.filename().string());
        byAge.emplace_back(decoded ? decoded->millis : 0, std::move(path));
    }
    std::stable_sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < byAge.size() - keep; ++i) {
        std::error_code ignored;
        fs::remove(byAge[i].second, ignored);
    }
}
