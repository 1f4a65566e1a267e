/*
 * Holds one process-wide mount table and reads the kernel's mountinfo text for it. current()
 * builds the Linux table on first use and hands out shared ownership, so a table a caller holds
 * outlives a later override. mountPoints() reads and parses the file afresh on each call, while
 * mediaRoots() only composes folder names and does not check that they exist.
 */
#include "Platform/QMMountTable.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex currentMutex;
std::shared_ptr<const QMMountTable> currentTable;

// A mountinfo file of a busy machine is some hundred kilobytes at most.
constexpr std::size_t maxMountInfoBytes = 8 * 1024 * 1024;

// Works in one pass: "\040" gives 0*64 + 4*8 + 0 = 32, a space. A first digit of at most 3 keeps
// the value within a byte; an incomplete or non-octal escape is copied as it stands.
std::string decodeOctal(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::string currentUserName() {
    if (const auto* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
    if (const char* user = std::getenv("USER"); user && *user) return user;
    return {};
}

}  // namespace

std::string QMLinuxMountTable::decodeOctalEscapes(std::string_view field) { return decodeOctal(field); }

std::shared_ptr<const QMMountTable> QMMountTable::current() {
    std::lock_guard lock(currentMutex);
    if (!currentTable) currentTable = std::make_shared<QMLinuxMountTable>();
    return currentTable;
}

// Overrides nest like a stack, so they must end in reverse order. A null previous_ is valid:
// restoring it makes the next current() build the Linux table.
QMMountTable::ScopedOverride::ScopedOverride(std::shared_ptr<const QMMountTable> table) {
    std::lock_guard lock(currentMutex);
    previous_ = currentTable;
    currentTable = std::move(table);
}

QMMountTable::ScopedOverride::~ScopedOverride() {
    std::lock_guard lock(currentMutex);
    currentTable = std::move(previous_);
}

QMLinuxMountTable::QMLinuxMountTable(std::filesystem::path mountInfoPath, std::string userName)
    : mountInfoPath_(std::move(mountInfoPath)), userName_(std::move(userName)) {}

std::vector<std::string> QMLinuxMountTable::mountPoints() const {
    return parseMountInfo(readMountInfo(mountInfoPath_));
}

std::vector<std::string> QMLinuxMountTable::mediaRoots() const {
    const std::string user = userName_.empty() ? currentUserName() : userName_;
    std::vector<std::string> roots;
    // A slash in the name would point at a deeper folder, so such a name, like an empty one, gets
    // only the shared roots.
    if (!user.empty() && user.find('/') == std::string::npos) {
        roots.push_back("/media/" + user);
        roots.push_back("/run/media/" + user);
    }
    roots.push_back("/media");
    roots.push_back("/mnt");
    roots.push_back("/Volumes");
    return roots;
}

std::vector<std::string> QMLinuxMountTable::parseMountInfo(std::string_view text) {
    std::vector<std::string> points;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // id parent major:minor root mount-point options ...
        std::string_view field;
        // For "36 35 98:0 / /mnt/disk rw" the fifth pass leaves "/mnt/disk" in field. A shorter
        // line ends with an empty field and is skipped.
        for (int index = 0; index < 5; ++index) {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            const auto space = line.find(' ');
            field = line.substr(0, space);
            line = space == std::string_view::npos ? std::string_view{} : line.substr(space);
            if (field.empty()) break;
        }
        if (!field.empty() && field.front() == '/') points.push_back(decodeOctalEscapes(field));
    }
    return points;
}

std::string QMLinuxMountTable::readMountInfo(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[16384];
    // The size is checked before each read, so the text can pass the bound by less than one
    // buffer. A read error keeps what was read so far.
    while (text.size() < maxMountInfoBytes) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return text;
}
