#pragma once

// Which folders are mount points, and under which folders removable volumes
// appear. The Linux implementation reads /proc/self/mountinfo; tests install
// a table of their own with `QMMountTable::ScopedOverride`.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QMMountTable {
public:
    virtual ~QMMountTable() = default;

    // The mounted-on paths of every mounted file system (always absolute).
    virtual std::vector<std::string> mountPoints() const = 0;

    // Folders whose direct entries are volume mount points, most specific first
    // (for example /media/<user> before /media). No trailing "/".
    virtual std::vector<std::string> mediaRoots() const = 0;

    // The table in force for this process: the Linux one unless overridden.
    static std::shared_ptr<const QMMountTable> current();

    // Installs `table` as the current one for the life of the object.
    class ScopedOverride {
    public:
        explicit ScopedOverride(std::shared_ptr<const QMMountTable> table);
        ~ScopedOverride();
        ScopedOverride(const ScopedOverride&) = delete;
        ScopedOverride& operator=(const ScopedOverride&) = delete;

    private:
        std::shared_ptr<const QMMountTable> previous_;
    };
};

// The mount table of the running system.
class QMLinuxMountTable final : public QMMountTable {
public:
    // `mountInfoPath` is the kernel's table of this process's mounts; `userName`
    // names the per-user media folders (none: the user running the process).
    explicit QMLinuxMountTable(std::filesystem::path mountInfoPath = "/proc/self/mountinfo",
                               std::string userName = {});

    std::vector<std::string> mountPoints() const override;
    std::vector<std::string> mediaRoots() const override;

    // The mount points listed in the text of a mountinfo file (the fifth field
    // of each line, with the kernel's octal escapes decoded), in file order.
    static std::vector<std::string> parseMountInfo(std::string_view text);

    // A mountinfo field with the kernel's octal escapes ("\040" for a space) decoded.
    static std::string decodeOctalEscapes(std::string_view field);
    // Reads the whole mountinfo file (bounded); empty when it cannot be read.
    static std::string readMountInfo(const std::filesystem::path& path);

private:
    std::filesystem::path mountInfoPath_;
    std::string userName_;
};

// A fixed table, for tests and callers that already know the mounts.
class QMFixedMountTable final : public QMMountTable {
public:
    QMFixedMountTable(std::vector<std::string> mountPoints, std::vector<std::string> mediaRoots)
        : mountPoints_(std::move(mountPoints)), mediaRoots_(std::move(mediaRoots)) {}
    std::vector<std::string> mountPoints() const override { return mountPoints_; }
    std::vector<std::string> mediaRoots() const override { return mediaRoots_; }

private:
    std::vector<std::string> mountPoints_;
    std::vector<std::string> mediaRoots_;
};
