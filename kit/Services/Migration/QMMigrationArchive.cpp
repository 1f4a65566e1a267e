/*
 * Packs a folder into one zip with libzip and unpacks the part an import needs into a new folder.
 * Packing builds the zip in a staging folder and renames it to its destination as the last step.
 * Opening moves from cheap checks to writing: entry count, manifest, wanted entries, limits and
 * free space come first, then the name and type of every entry, then the files. The helpers share
 * the open zip handle and entry indices and keep no state of their own. While unpacking, a refusal
 * or a full disk travels up as a value, and the folder is removed before it becomes an exception.
 * The coroutines run the synchronous functions off the calling thread.
 */
#include "Services/Migration/QMMigrationArchive.hpp"

#include "Core/Async.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Migration/QMMigrationManifest.hpp"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Copies the text out at once, because libzip owns it and it goes away with the archive. Call this
// before the handle is discarded.
std::string zipErrorText(zip_t* archive) {
    const char* text = archive ? zip_strerror(archive) : nullptr;
    return text && *text ? text : "zip failed";
}

// Adds the folder's entries below `prefix`. Links are neither followed nor
// stored; sockets, pipes and devices are left out. Throws archiveFailed.
void addFolder(zip_t* archive, const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    std::vector<fs::path> children;
    // A failing step ends the loop through `ec`, so the check after it covers both opening and
    // reading the folder. Sorting then makes the entry order independent of the file system's.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) throw QMMigrationError::archiveFailed(folder.string() + ": " + ec.message());
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
        const std::string relative = prefix + child.filename().string();
        struct stat st {};
        // lstat describes a link itself, not its target, so a link matches neither branch below
        // and is skipped.
        if (::lstat(child.c_str(), &st) != 0)
            throw QMMigrationError::archiveFailed(child.string() + ": " + std::generic_category().message(errno));
        if (S_ISDIR(st.st_mode)) {
            // The folder gets its own entry before its contents, so an empty folder is kept too.
            // With an empty prefix, "data" is stored as "data/" and a file in it as "data/x.sql".
            if (zip_dir_add(archive, relative.c_str(), ZIP_FL_ENC_UTF_8) < 0)
                throw QMMigrationError::archiveFailed(zipErrorText(archive));
            addFolder(archive, child, relative + "/");
        } else if (S_ISREG(st.st_mode)) {
            // Offset 0 and length -1 take the whole file. Its content is read only in zip_close,
            // so the file must stay in place until then.
            zip_source_t* source = zip_source_file(archive, child.c_str(), 0, -1);
            if (!source) throw QMMigrationError::archiveFailed(zipErrorText(archive));
            zip_int64_t index = zip_file_add(archive, relative.c_str(), source, ZIP_FL_ENC_UTF_8);
            // A successful zip_file_add takes over the source; only after a failure is it still
            // ours to free.
            if (index < 0) {
                zip_source_free(source);
                throw QMMigrationError::archiveFailed(zipErrorText(archive));
            }
            // The Unix mode sits in the upper 16 bits: S_IFREG | 0600 is 0x8180, stored as
            // 0x81800000. `checkedEntry` shifts it back down to learn the entry's type.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFREG | 0600) << 16);
        }
    }
}

// The components of an entry name that stay inside the folder; none when the
// name is absolute, empty or climbs out with "..".
std::optional<std::vector<std::string>> safeComponents(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t from = 0;
    // Going on while `from` equals the size handles a trailing slash: "a/" gives "a" and then an
    // empty part, which is dropped. "a//b/./c" gives a, b, c.
    while (from <= name.size()) {
        std::size_t slash = name.find('/', from);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(from, slash - from);
        // Any ".." refuses the name, even one like "a/../b" that would stay inside, so no path has
        // to be computed to judge it.
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        from = slash + 1;
    }
    // Names such as "." or "./" leave no component and would mean the root itself. Callers can
    // therefore rely on at least one component when they use `back()`.
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Resolves links in the part of the path that exists, then compares by components. `root` must
// already be canonical, or the comparison means nothing. With root "/x/r", "/x/r/a" gives "a" and
// passes, while "/x/s" gives "../s" and fails.
bool isInside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto rel = resolved.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

// Creates a folder below the extraction root; an entry that is there already
// must be a real folder.
bool makeFolder(const fs::path& folder) {
    // Callers read errno right after a false answer to recognise a full disk, so nothing that
    // changes errno may be added after a failed mkdir. The lstat turns down a link to a folder as
    // well as a file.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Discarding closes the archive without writing changes, so an error while packing never produces
// a half-made zip. A handle that zip_close has already freed must be released first.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Decimal gigabytes, rounded down: the default limit of 64 * 1024^3 bytes reads "68 GB". Anything
// below one gigabyte is given in exact bytes.
std::string gigabytes(std::uint64_t bytes) {
    const std::uint64_t gb = 1000ULL * 1000 * 1000;
    if (bytes >= gb) return std::to_string(bytes / gb) + " GB";
    return std::to_string(bytes) + " bytes";
}

// The sum of the sizes the entries declare, at most past `cap`.
std::uint64_t declaredSize(zip_t* archive, const std::vector<zip_uint64_t>& indices,
                           std::uint64_t cap = UINT64_MAX / 2) {
    std::uint64_t total = 0;
    for (auto index : indices) {
        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(archive, index, 0, &info) != 0 || !(info.valid & ZIP_STAT_SIZE)) continue;  // unpack refuses it
        // Each size is cut to `cap`, and the loop ends once the total passes it, so the total
        // stays at or below twice the cap. With the default of UINT64_MAX / 2 that is UINT64_MAX -
        // 1, so huge declared sizes can't wrap round to a small sum.
        total += std::min<std::uint64_t>(info.size, cap);
        if (total > cap) return total;
    }
    return total;
}

// Why the archive is past the limits, from what its directory declares for
// the entries to be written; none when it is within them.
std::optional<std::string> pastLimits(zip_t* archive, const std::vector<zip_uint64_t>& wanted,
                                      const QMMigrationArchive::Limits& limits) {
    // The entry limit counts the whole archive, since every entry is checked later, while the size
    // limit counts only the entries that will be written.
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) return std::nullopt;  // unpack refuses it
    if (static_cast<std::uint64_t>(count) > limits.entries)
        return "it holds " + std::to_string(count) + " entries, more than the " + std::to_string(limits.entries) +
               " an import takes";
    if (declaredSize(archive, wanted) > limits.totalBytes)
        return "it unpacks to more than " + gigabytes(limits.totalBytes) + ", more than an import takes";
    return std::nullopt;
}

// How an entry's unpacking ended.
enum class Unpacked { written, refused, noSpace };

// Whether the entry may be unpacked below `root` at all: a safe name of a
// plain file or folder. The components when it may.
std::optional<std::vector<std::string>> checkedEntry(zip_t* archive, zip_uint64_t index, std::string& name) {
    zip_stat_t info;
    zip_stat_init(&info);
    // The declared size is required because `unpackEntry` uses it as the bound on what it writes.
    if (zip_stat_index(archive, index, 0, &info) != 0 || !(info.valid & ZIP_STAT_SIZE)) return std::nullopt;
    const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (!rawName) return std::nullopt;
    name = rawName;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) < 0) return std::nullopt;
    const bool isDirectoryName = !name.empty() && name.back() == '/';
    // The mode has a meaning only when the entry says it was made on Unix. For example, 0xA1FF0000
    // shifts down to 0xA1FF, whose type bits are 0xA000, a link. Type 0 means none was recorded,
    // and the name alone then decides.
    if (opsys == ZIP_OPSYS_UNIX) {
        const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
        // Links, devices, pipes and sockets have no place in an archive of ours.
        if (type != 0 && type != S_IFREG && type != S_IFDIR) return std::nullopt;
        // A folder type without the trailing slash is refused, because `unpackEntry` tells folders
        // from files by that slash alone.
        if (type == S_IFDIR && !isDirectoryName) return std::nullopt;
    }
    return safeComponents(name);
}

// A used-up disk quota counts as a full disk, so the user is told about space and not about a bad
// archive.
bool isFull(int error) { return error == ENOSPC || error == EDQUOT; }

// Writes one entry below `root`: refused when it is unsafe, cannot be read or
// written, or unpacks to more than it declared; noSpace when the disk is full.
Unpacked unpackEntry(zip_t* archive, zip_uint64_t index, const fs::path& root, std::vector<char>& buffer) {
    std::string name;
    auto parts = checkedEntry(archive, index, name);
    if (!parts) return Unpacked::refused;
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive, index, 0, &info) != 0) return Unpacked::refused;
    // The bytes still allowed for this entry; the loop below lowers it with each block read.
    std::uint64_t allowed = info.size;
    fs::path target = root;
    // Makes the parent folders of the entry, since the wanted entries need not include them. For
    // "a/b/c.sql" it makes "a" and "a/b", and the last component is left for the steps below.
    for (std::size_t p = 0; p + 1 < parts->size(); ++p) {
        target /= (*parts)[p];
        if (!makeFolder(target)) return isFull(errno) ? Unpacked::noSpace : Unpacked::refused;
    }
    target /= parts->back();
    // Checked after the parents exist, so that the real path on disk is compared with the root,
    // and before the last component is created.
    if (!isInside(target, root)) return Unpacked::refused;
    if (name.back() == '/') {
        if (makeFolder(target)) return Unpacked::written;
        return isFull(errno) ? Unpacked::noSpace : Unpacked::refused;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
    if (!entry) return Unpacked::refused;
    // O_EXCL refuses a path that is already there, so two entries with the same target can't
    // overwrite each other, and O_NOFOLLOW refuses a link in its place.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return isFull(errno) ? Unpacked::noSpace : Unpacked::refused;
    Unpacked result = Unpacked::written;
    for (;;) {
        zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
        // The block is compared with the allowance before it is written. If 100 bytes were
        // declared and 60 are written, 40 remain, and a next block of 41 refuses the entry without
        // writing it.
        if (n < 0 || static_cast<std::uint64_t>(std::max<zip_int64_t>(n, 0)) > allowed) {
            result = Unpacked::refused;
            break;
        }
        if (n == 0) break;
        allowed -= static_cast<std::uint64_t>(n);
        const char* at = buffer.data();
        auto left = static_cast<std::size_t>(n);
        // write may take only part of a block: if 40000 of 65536 bytes go out, the loop goes on
        // with the other 25536. An interrupted call is simply repeated.
        while (left > 0) {
            ssize_t written = ::write(fd, at, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                result = written < 0 && isFull(errno) ? Unpacked::noSpace : Unpacked::refused;
                break;
            }
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        if (result != Unpacked::written) break;
    }
    // Some file systems report a failed write only on close, so its result counts too. It never
    // replaces an earlier failure.
    if (::close(fd) != 0 && result == Unpacked::written) result = isFull(errno) ? Unpacked::noSpace : Unpacked::refused;
    return result;
}

// Every entry of the archive is checked (one unsafe entry refuses the whole
// archive), but only the `wanted` ones are written.
Unpacked unpack(zip_t* archive, const std::vector<zip_uint64_t>& wanted, const fs::path& root) {
    // This first pass writes nothing, so an unsafe entry at the end of the archive is found before
    // the first file is created.
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) return Unpacked::refused;
    for (zip_int64_t i = 0; i < count; ++i) {
        std::string name;
        if (!checkedEntry(archive, static_cast<zip_uint64_t>(i), name)) return Unpacked::refused;
    }
    std::vector<char> buffer(64 * 1024);
    for (auto index : wanted)
        if (auto result = unpackEntry(archive, index, root, buffer); result != Unpacked::written) return result;
    return Unpacked::written;
}

// Reads and decodes the manifest without writing anything; throws
// notAnArchive (missing, too large, unreadable, not a manifest) or
// newerArchive.
QMMigrationManifest readManifest(zip_t* archive) {
    const zip_int64_t index = zip_name_locate(archive, std::string(QMMigrationManifest::fileName).c_str(), 0);
    if (index < 0) throw QMMigrationError::notAnArchive();
    zip_stat_t info;
    zip_stat_init(&info);
    // The size limit is applied before the buffer is made, so a huge declared size costs no
    // memory.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &info) != 0 || !(info.valid & ZIP_STAT_SIZE) ||
        info.size > QMMigrationManifest::readLimit)
        throw QMMigrationError::notAnArchive();
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!entry) throw QMMigrationError::notAnArchive();
    // The one extra byte shows when the data is longer than declared: with 10 declared, an 11th
    // byte still fits and makes `have` 11, which is refused. It also keeps the space left above
    // zero, so a read of 0 means the end of the data.
    std::string bytes(static_cast<std::size_t>(info.size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        zip_int64_t n = zip_fread(entry.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) throw QMMigrationError::notAnArchive();
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have > info.size) throw QMMigrationError::notAnArchive();  // more than it declared
    }
    bytes.resize(have);
    return QMMigrationManifest::decode(bytes);
}

// The entries an import reads, in the archive's order: the manifest, the
// exported settings and the data files the manifest names under their own
// names. Nothing else of an archive is written.
std::vector<zip_uint64_t> wantedEntries(zip_t* archive, const QMMigrationManifest& manifest) {
    std::set<std::string> names{std::string(QMMigrationManifest::fileName),
                                std::string(QMMigrationManifest::preferencesFileName)};
    for (const auto& database : manifest.databases) {
        auto expected = QMMigrationManifest::dataFileName(database.record);
        // The manifest's file name is used only when it equals the name derived from the record,
        // so a manifest can't have other entries of the archive unpacked.
        if (database.dataFile && expected && *database.dataFile == *expected) names.insert(*expected);
    }
    std::vector<zip_uint64_t> wanted;
    for (const auto& name : names) {
        // A name the archive doesn't hold is passed over here without an error.
        const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
        if (index >= 0) wanted.push_back(static_cast<zip_uint64_t>(index));
    }
    // The set is ordered by name; sorting the indices restores the archive's order.
    std::sort(wanted.begin(), wanted.end());
    return wanted;
}

// Builds the message for both cases: with the free amount when it was measured before writing,
// without it when the disk turned out full on the way.
std::string notEnoughSpace(std::uint64_t needed, std::optional<std::uint64_t> available) {
    auto bytes = [](std::uint64_t count) {
        // Sizes past INT64_MAX are cut to it, as the cast would otherwise make them negative.
        return qm::text::byteCount(static_cast<std::int64_t>(std::min<std::uint64_t>(count, INT64_MAX)));
    };
    std::string text = "not enough space to unpack it: it needs " + bytes(needed);
    if (available) text += " and " + bytes(*available) + " is free";
    return text + ".";
}

}  // namespace

void QMMigrationArchive::zipSynchronously(const fs::path& directory, const fs::path& destination) {
    std::error_code ec;
    // The old file goes first, so a failed run leaves none behind. A failure to remove it is
    // ignored here.
    fs::remove(destination, ec);

    // The zip is made in a private folder beside the destination and renamed
    // into place only when it is complete and readable by the owner alone.
    std::string stagingName(".");
    // "export.zip" gives ".export.zip.<UUID>.partial". The random part keeps runs at the same time
    // apart, and the shared parent folder keeps the final rename within one directory.
    stagingName.append(destination.filename().string()).append(".").append(QMUUID::random().uuidString());
    stagingName.append(".partial");
    const fs::path staging = destination.parent_path() / stagingName;
    if (::mkdir(staging.c_str(), 0700) != 0)
        throw QMMigrationError::archiveFailed(staging.string() + ": " + std::generic_category().message(errno));
    // Declared before `archive`, so it is destroyed after it: the zip is discarded first and the
    // staging folder removed next, on success as well as on an exception.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{staging};

    const fs::path partial = staging / "archive.zip";
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(partial.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
    if (!archive) {
        // A failed zip_open gives no handle to ask, only a code, so the text comes from a
        // temporary zip_error_t. It is copied before zip_error_fini frees it.
        zip_error_t info;
        zip_error_init_with_code(&info, error);
        std::string text = zip_error_strerror(&info);
        zip_error_fini(&info);
        throw QMMigrationError::archiveFailed(text);
    }
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw QMMigrationError::archiveFailed(directory.string() + ": not a folder");
    addFolder(archive.get(), directory, "");
    // The files are read and the zip is written here, so read errors and a full disk show up now.
    // On failure the handle stays open and `archive` still discards it.
    if (zip_close(archive.get()) != 0) throw QMMigrationError::archiveFailed(zipErrorText(archive.get()));
    // A successful zip_close has freed the handle, and discarding it again would free it twice.
    archive.release();  // closed
    // An export with nothing in it gives no file at all; write an empty zip.
    if (!fs::exists(partial, ec)) {
        static constexpr std::array<unsigned char, 22> emptyZip{0x50, 0x4b, 0x05, 0x06};
        int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A short write counts as a failure, since part of these bytes is not a zip.
        if (fd < 0 || ::write(fd, emptyZip.data(), emptyZip.size()) != static_cast<ssize_t>(emptyZip.size())) {
            if (fd >= 0) ::close(fd);
            throw QMMigrationError::archiveFailed("cannot write " + partial.string());
        }
        ::close(fd);
    }
    // The mode is set before the rename, so the file never stands at the destination with wider
    // rights.
    if (::chmod(partial.c_str(), 0600) != 0 || ::rename(partial.c_str(), destination.c_str()) != 0) {
        std::string detail = destination.string() + ": " + std::generic_category().message(errno);
        throw QMMigrationError::archiveFailed(detail);
    }
}

boost::asio::awaitable<void> QMMigrationArchive::zip(fs::path directory, fs::path destination) {
    // The paths are captured by value, so the work on the other thread holds its own copies.
    std::function<void()> work = [directory, destination] { zipSynchronously(directory, destination); };
    co_await qm::offThread(std::move(work));
}

std::optional<std::chrono::system_clock::time_point> QMMigrationArchive::birthTime(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0) return std::nullopt;
    // statx can succeed without knowing the birth time; only the mask tells whether the field was
    // filled in.
    if (!(info.stx_mask & STATX_BTIME)) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.stx_btime.tv_sec) + std::chrono::nanoseconds(info.stx_btime.tv_nsec)));
}

void QMMigrationArchive::prune(const fs::path& parent, const CreationDate& creationDate) {
    const auto cutoff = std::chrono::system_clock::now() - pruneAge;
    std::error_code ec;
    std::vector<fs::path> entries;
    // The paths are collected first, so that removing entries doesn't disturb a running iteration.
    // A parent that doesn't exist gives an empty list.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& entry : entries) {
        auto created = creationDate(entry);
        // Age is the only test and names are not looked at, so `parent` must be a folder kept for
        // extractions. An entry created exactly at the cutoff stays.
        if (!created || *created >= cutoff) continue;
        std::error_code ignored;
        fs::remove_all(entry, ignored);
    }
}

std::optional<std::uint64_t> QMMigrationArchive::availableBytes(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

fs::path QMMigrationArchive::extractSynchronously(const fs::path& archive, const fs::path& parent,
                                                  const CreationDate& creationDate, const Limits& limits,
                                                  const FreeSpace& freeSpace) {
    // Runs before the archive is opened, so old folders are cleared even when this archive is then
    // refused.
    prune(parent, creationDate);
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> opened(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!opened) throw QMMigrationError::notAnArchive();
    const zip_int64_t count = zip_get_num_entries(opened.get(), 0);
    // Tested ahead of the manifest, so an archive with too many entries is turned down without
    // decoding anything. `pastLimits` always gives a text here, because it makes the same
    // comparison first.
    if (count >= 0 && static_cast<std::uint64_t>(count) > limits.entries)
        throw QMMigrationError::archiveFailed(*pastLimits(opened.get(), {}, limits));

    // The manifest is read first: it says which entries an import needs, and
    // only those are written.
    const QMMigrationManifest manifest = readManifest(opened.get());
    const std::vector<zip_uint64_t> wanted = wantedEntries(opened.get(), manifest);
    // Past the limits: refused before anything is made.
    if (auto reason = pastLimits(opened.get(), wanted, limits)) throw QMMigrationError::archiveFailed(*reason);

    // Must come before the free space is measured, which needs a folder that exists.
    qm::createPrivateDirectories(parent);
    // What the entries declare must fit on the disk before anything is written.
    const std::uint64_t needed = declaredSize(opened.get(), wanted);
    const auto available = freeSpace(parent);
    // An unknown amount of free space doesn't stop the import; if the disk does fill up, the
    // writing reports it.
    if (available && needed > *available) throw QMMigrationError::archiveFailed(notEnoughSpace(needed, available));

    const fs::path folder = parent / QMUUID::random().uuidString();
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (isFull(errno)) throw QMMigrationError::archiveFailed(notEnoughSpace(needed, std::nullopt));
        throw fs::filesystem_error("cannot create folder", folder, std::error_code(errno, std::generic_category()));
    }

    auto removeFolder = [&folder] {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    };
    std::error_code ec;
    // `isInside` compares resolved paths, so it needs the root with all links resolved. The caller
    // still gets `folder`, spelled as it passed the parent.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) {
        removeFolder();
        throw QMMigrationError::notAnArchive();
    }
    // Both failures remove the folder before throwing, so no partly unpacked import remains, but
    // only a full disk is reported as a matter of space.
    switch (unpack(opened.get(), wanted, root)) {
        case Unpacked::written: return folder;
        case Unpacked::noSpace:
            removeFolder();
            throw QMMigrationError::archiveFailed(notEnoughSpace(needed, std::nullopt));
        case Unpacked::refused: break;
    }
    removeFolder();
    throw QMMigrationError::notAnArchive();
}

boost::asio::awaitable<fs::path> QMMigrationArchive::extract(fs::path archive, fs::path parent) {
    // Calls the synchronous version with its defaults: birth times from statx, the standard limits
    // and the real free space.
    std::function<fs::path()> work = [archive, parent] { return extractSynchronously(archive, parent); };
    fs::path folder = co_await qm::offThread(std::move(work));
    co_return folder;
}
