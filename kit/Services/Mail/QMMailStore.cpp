#include "Services/Mail/QMMailStore.hpp"
#include "Core/Process/QMUsableCores.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMDate.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"
#include "Protocol/QMMailTransfer.hpp"
#include "Services/Mail/QMMailFolderIndex.hpp"
#include "Services/Mail/QMMailParser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace fs = std::filesystem;

// A list of the whole mailbox is one frame of summaries.
static_assert(QMMailStore::messageCap <= static_cast<int>(qm::mail::mailboxMessagesAtMost));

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

namespace {

// The date a stored file's name holds; none for a name that doesn't decode.
std::optional<std::int64_t> dateInName(std::string_view name) {
    auto decoded = QMMailStore::decodeFilename(name);
    if (!decoded) return std::nullopt;
    return decoded->millis;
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

namespace {

// Where a message's file keeps its envelope sender: an extended attribute of
// the file, so that the file holds the message's bytes as received and
// nothing else. Where the file system refuses such attributes (some tmpfs,
// NFS, FUSE), the sender is a file of its own beside the message, named as
// the message's file with this suffix: written before the message is named,
// read when the file has no attribute, removed with the message (and, left
// without one by a save or removal cut short, when the folder is read again).
constexpr const char* kEnvelopeFromAttribute = "user.quillmere.envelope-from";
constexpr std::string_view kEnvelopeFromSuffix = ".envelope-from";
// Longer than any address SMTP allows.
constexpr std::size_t kEnvelopeFromMostBytes = 1024;

fs::path senderFileOf(const fs::path& messageFile) {
    fs::path file = messageFile;
    file += kEnvelopeFromSuffix;
    return file;
}

// The sender of the message file open as `fd` at `path`.
std::string envelopeFromOf(int fd, const fs::path& path) {
    char buffer[kEnvelopeFromMostBytes];
    const auto size = ::fgetxattr(fd, kEnvelopeFromAttribute, buffer, sizeof buffer);
    std::string sender;
    if (size > 0) {
        sender.assign(buffer, static_cast<std::size_t>(size));
    } else {
        std::error_code error;
        sender = qm::file::readBounded(senderFileOf(path), kEnvelopeFromMostBytes, error).value_or(std::string());
    }
    return qm::text::isValidUTF8(sender) ? sender : std::string();
}

}  // namespace

void QMMailStore::save(const QMMailMessage& message) const {
    const fs::path folder = directory();
    const std::string name = filename(message);
    const fs::path path = folder / name;
    const fs::path senderFile = senderFileOf(path);
    // Caught mail comes fast and is test mail: it is not flushed to disk one
    // message at a time (a crash of the machine may lose the last messages).
    // Its bytes go into a file without a name first, beside the other saves
    // of the folder: only the naming changes the folder, and saves take turns
    // for that alone.
    auto unnamed = qm::file::UnnamedFile::write(path, message.raw, 0600);
    const auto& sender = message.envelopeFrom;
    const bool keepsSender = !sender.empty() && sender.size() <= kEnvelopeFromMostBytes;
    // The sender goes with the file before it is named: the message is never
    // listed without it, nor left so by a kill.
    const bool attached =
        unnamed && keepsSender &&
        ::fsetxattr(unnamed->descriptor(), kEnvelopeFromAttribute, sender.data(), sender.size(), 0) == 0;
    bool namedUnnamed = false;
    // Without the attribute on a file to name (refused, or no such file
    // here), the sender's own file comes first.
    const bool senderFileWritten = keepsSender && !attached;
    QMMailFolderIndex::shared().add(folder, name, &dateInName, [&](bool folderExists) {
        if (!folderExists) qm::createPrivateDirectories(folder);
        if (senderFileWritten) qm::file::writeAtomicallyUnflushed(senderFile, sender, 0600);
        if (unnamed && unnamed->name(path)) {
            namedUnnamed = true;
            return;
        }
        std::error_code ignored;
        // A message replaced by one without a sender keeps none of the old one's.
        if (!senderFileWritten) fs::remove(senderFile, ignored);
        try {
            qm::file::writeNewAtomicallyUnflushed(path, message.raw, 0600);
        } catch (...) {
            if (senderFileWritten) fs::remove(senderFile, ignored);
            throw;
        }
    }, senderFileWritten);
    if (!namedUnnamed && keepsSender)
        ::setxattr(path.c_str(), kEnvelopeFromAttribute, sender.data(), sender.size(), 0);
}

namespace {

// At most this many threads read one folder.
constexpr std::size_t kMaxReadingThreads = 8;
// A thread is worth starting for about this many files.
constexpr std::size_t kFilesPerThread = 16;

// `read` of every entry, on a few threads at once; each result keeps its
// entry's place. An exception from `read` is thrown here once all have stopped.
template <class Read>
std::vector<std::optional<QMMailMessage>> readEach(const std::vector<fs::path>& entries, const Read& read) {
    std::vector<std::optional<QMMailMessage>> results(entries.size());
    std::atomic<std::size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) results[i] = read(entries[i]);
        } catch (...) {
            std::lock_guard lock(failureLock);
            if (!failure) failure = std::current_exception();
            next = entries.size();
        }
    };
    const std::size_t cores = qm::cores::usable();
    const std::size_t threads = std::min({cores, kMaxReadingThreads, (entries.size() + kFilesPerThread - 1) / kFilesPerThread});
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads: the ones there finish the work
        }
    }
    work();
    helpers.clear();  // joins
    if (failure) std::rethrow_exception(failure);
    return results;
}

void newestFirst(std::vector<QMMailMessage>& messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const QMMailMessage& a, const QMMailMessage& b) { return a.receivedAt > b.receivedAt; });
}

}  // namespace

std::vector<QMMailMessage> QMMailStore::loadAll() const {
    // Whole messages are where the bytes are: their files are read and
    // decoded on a few threads.
    std::vector<QMMailMessage> messages;
    for (auto& message : readEach(emlEntries(directory()), [](const fs::path& path) { return read(path, false); }))
        if (message) messages.push_back(std::move(*message));
    newestFirst(messages);
    return messages;
}

namespace {

// The file a summary was made of: a file with the same identity, size and
// times holds the same bytes (stored mail is written once, under a new file).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const FileIdentity&) const = default;

    static FileIdentity of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size,
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
    }
};

// The summaries of the files of the folder listed last, so that listing a
// mailbox again reads only the files that are new since. It holds the files of
// one listing, no more; listings take turns, so that a second one waits for
// the first and then finds its files read.
struct SummaryCache {
    struct Entry {
        FileIdentity file;
        std::optional<QMMailMessage> summary;  // none: the file was not readable mail
    };
    std::mutex mutex;
    fs::path folder;
    std::unordered_map<std::string, Entry> entries;

    // Never destroyed: a listing on a thread of its own may still run as
    // the process ends.
    static SummaryCache& shared() {
        static auto* cache = new SummaryCache;
        return *cache;
    }
};

}  // namespace

std::vector<QMMailMessage> QMMailStore::loadAll(const std::function<QMMailMessage(const QMMailMessage&)>& shape) const {
    // A summary keeps nothing of what a list entry leaves out, so the list's
    // bodies and attachment bytes are not decoded at all. That list is read
    // on the calling thread, and only the files it has not seen before are.
    using Shape = QMMailMessage (*)(const QMMailMessage&);
    const Shape* function = shape.target<Shape>();
    const bool summaries = function && *function == &qm::mail::summary;
    const fs::path folder = directory();
    std::vector<QMMailMessage> messages;
    if (!summaries) {
        for (const auto& path : emlEntries(folder))
            if (auto message = read(path, false)) messages.push_back(shape(*message));
        newestFirst(messages);
        return messages;
    }

    auto& cache = SummaryCache::shared();
    std::lock_guard lock(cache.mutex);
    std::unordered_map<std::string, SummaryCache::Entry> kept;
    if (cache.folder != folder) cache.entries.clear();
    for (const auto& path : emlEntries(folder)) {
        auto name = path.filename().string();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;  // gone since the listing
        const auto identity = FileIdentity::of(st);
        auto known = cache.entries.find(name);
        SummaryCache::Entry entry;
        if (known != cache.entries.end() && known->second.file == identity) {
            entry = std::move(known->second);
        } else {
            struct stat opened {};
            auto message = read(path, true, &opened);
            entry.file = FileIdentity::of(opened);
            if (message) entry.summary = shape(*message);
        }
        if (entry.summary) messages.push_back(*entry.summary);
        kept.emplace(std::move(name), std::move(entry));
    }
    cache.folder = folder;
    cache.entries = std::move(kept);
    newestFirst(messages);
    return messages;
}

std::optional<QMMailMessage> QMMailStore::read(const fs::path& path, bool listEntry, struct stat* opened) {
    auto decoded = decodeFilename(path.filename().string());
    if (!decoded) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    if (opened && ::fstat(fd, opened) != 0) *opened = {};
    std::error_code error;
    // The message's bytes as they were received, whatever their charset.
    auto text = qm::file::readBounded(fd, maxFileBytes, error);
    const std::string envelopeFrom = envelopeFromOf(fd, path);
    ::close(fd);
    if (!text) return std::nullopt;
    const auto millis = decoded->millis;
    const QMDate time = millis <= std::numeric_limits<std::int64_t>::max() / 1000 &&
                                millis >= std::numeric_limits<std::int64_t>::min() / 1000
                            ? QMDate(std::chrono::milliseconds(millis))
                            : qm::date::fromSecondsSince1970(static_cast<double>(millis) / 1000.0);
    auto message = listEntry ? QMMailParser::parseListEntry(*text, envelopeFrom, time)
                             : QMMailParser::parse(std::move(*text), envelopeFrom, time);
    message.id = decoded->id;
    message.receivedAt = time;
    return message;
}

std::optional<QMMailMessage> QMMailStore::load(const QMUUID& id) const {
    for (const auto& path : emlEntries(directory())) {
        const auto decoded = decodeFilename(path.filename().string());
        if (!decoded || decoded->id != id) continue;
        if (auto message = read(path, false)) return message;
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
        // In turn with the saves: one of the same name never loses the
        // sender it has just written.
        QMMailFolderIndex::shared().remove(directory(), [&] {
            std::error_code error;
            if (fs::remove(*path, error) || !error) fs::remove(senderFileOf(*path), error);
        });
    }
}

void QMMailStore::clearAll() const {
    const fs::path folder = directory();
    // In turn with the saves: a message being saved is named with its
    // sender's file or not at all.
    QMMailFolderIndex::shared().remove(folder, [&] {
        for (const auto& path : emlEntries(folder)) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
        // The senders' own files, those of a message whose save was cut short too.
        std::error_code error;
        fs::directory_iterator it(folder, error);
        for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
            const std::string entry = it->path().filename().native();
            std::string_view name = entry;
            if (!name.ends_with(kEnvelopeFromSuffix)) continue;
            name.remove_suffix(kEnvelopeFromSuffix.size());
            std::error_code ignored;
            if (decodeFilename(name)) fs::remove(it->path(), ignored);
        }
    });
}

std::vector<QMUUID> QMMailStore::prune(int max) const {
    // Runs after every caught message: the folder's index in memory spares
    // reading the whole folder each time.
    const auto removed =
        QMMailFolderIndex::shared().prune(directory(), max > 0 ? static_cast<std::size_t>(max) : 0, &dateInName,
                                          kEnvelopeFromSuffix);
    std::vector<QMUUID> ids;
    for (const auto& name : removed)
        if (auto decoded = decodeFilename(name)) ids.push_back(decoded->id);
    return ids;
}
