#include "Services/Mail/QMMailStore.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMDate.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Mail/QMMailFolderIndex.hpp"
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
        if (QMMailFolderIndex::isMailFileName(it->path().filename().native())) entries.push_back(it->path());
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
    // A message dated before 1970 has a negative time.
    const bool negative = name.starts_with('-');
    if (negative) name.remove_prefix(1);
    const auto hyphen = name.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const auto digits = name.substr(0, hyphen);
    if (negative && digits.starts_with('+')) return std::nullopt;
    auto millis = parseMillis(digits);
    if (!millis) return std::nullopt;
    auto id = QMUUID::parse(name.substr(hyphen + 1));
    if (!id) return std::nullopt;
    return DecodedName{negative ? -*millis : *millis, *id};
}

void QMMailStore::save(const QMMailMessage& message) const {
    const fs::path folder = directory();
    const std::string name = filename(message);
    const auto decoded = decodeFilename(name);
    QMMailFolderIndex::shared().add(folder, name, decoded ? decoded->millis : 0, [&](bool folderExists) {
        if (!folderExists) qm::createPrivateDirectories(folder);
        // Caught mail comes fast and is test mail: it is not flushed to disk
        // one message at a time (a crash of the machine may lose the last
        // messages).
        qm::file::writeNewAtomicallyUnflushed(folder / name, message.raw, 0600);
    });
}

std::vector<QMMailMessage> QMMailStore::loadAll() const {
    return loadAll([](const QMMailMessage& message) { return message; });
}

std::vector<QMMailMessage> QMMailStore::loadAll(const std::function<QMMailMessage(const QMMailMessage&)>& shape) const {
    std::vector<QMMailMessage> messages;
    for (const auto& path : emlEntries(directory()))
        if (auto message = read(path)) messages.push_back(shape(*message));
    std::stable_sort(messages.begin(), messages.end(),
                     [](const QMMailMessage& a, const QMMailMessage& b) { return a.receivedAt > b.receivedAt; });
    return messages;
}

std::optional<QMMailMessage> QMMailStore::read(const fs::path& path) {
    auto decoded = decodeFilename(path.filename().string());
    if (!decoded) return std::nullopt;
    std::error_code error;
    auto text = qm::file::readBounded(path, maxFileBytes, error);
    if (!text || !qm::text::isValidUTF8(*text)) return std::nullopt;
    const auto millis = decoded->millis;
    const QMDate time = millis <= std::numeric_limits<std::int64_t>::max() / 1000 &&
                                millis >= std::numeric_limits<std::int64_t>::min() / 1000
                            ? QMDate(std::chrono::milliseconds(millis))
                            : qm::date::fromSecondsSince1970(static_cast<double>(millis) / 1000.0);
    auto message = QMMailParser::parse(*text, "", time);
    message.id = decoded->id;
    message.receivedAt = time;
    return message;
}

std::optional<QMMailMessage> QMMailStore::load(const QMUUID& id) const {
    for (const auto& path : emlEntries(directory())) {
        const auto decoded = decodeFilename(path.filename().string());
        if (!decoded || decoded->id != id) continue;
        if (auto message = read(path)) return message;
    }
    return std::nullopt;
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
        QMMailFolderIndex::shared().invalidate(directory());
    }
}

void QMMailStore::clearAll() const {
    for (const auto& path : emlEntries(directory())) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    QMMailFolderIndex::shared().invalidate(directory());
}

void QMMailStore::prune(int max) const {
    // Runs after every caught message: the folder's index in memory spares
    // reading the whole folder each time.
    QMMailFolderIndex::shared().prune(directory(), max > 0 ? static_cast<std::size_t>(max) : 0, [](std::string_view name) {
        auto decoded = decodeFilename(name);
        return decoded ? decoded->millis : std::int64_t{0};
    });
}
