#pragma once

// Pointing a registered project at another folder (moved, renamed or another
// copy), and keeping a project's location while the rest of its record is
// edited.

#include "Models/QMProject.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct QMProjectRelocation {
    // Why a folder cannot become the project's folder; what() is the text the
    // user sees.
    class Failure : public std::exception {
    public:
        enum class Case { notAFolder, noPackageManifest, usedByAnotherProject };

        static Failure notAFolder(std::string folder) { return Failure(Case::notAFolder, std::move(folder), {}); }
        static Failure noPackageManifest(std::string folder) {
            return Failure(Case::noPackageManifest, std::move(folder), {});
        }
        static Failure usedByAnotherProject(std::string folder, std::string project) {
            return Failure(Case::usedByAnotherProject, std::move(folder), std::move(project));
        }

        Case kind() const { return case_; }
        const std::string& folder() const { return folder_; }
        const std::string& project() const { return project_; }  // usedByAnotherProject only
        const char* what() const noexcept override { return description_.c_str(); }
        bool operator==(const Failure& other) const {
            return case_ == other.case_ && folder_ == other.folder_ && project_ == other.project_;
        }

    private:
        Failure(Case c, std::string folder, std::string project);
        Case case_;
        std::string folder_;
        std::string project_;
        std::string description_;
    };

    // The project moved to `folder`, named after the folder when no other
    // project has that name. `projects` is every registered project and may
    // include `project` itself. Throws Failure.
    static QMProject relocated(const QMProject& project, const std::filesystem::path& folder,
                               const std::vector<QMProject>& projects);

    // What stops the project from using its folder as its own now, as the text
    // the user sees; none when nothing does. A folder that is missing, on a
    // volume that isn't connected, or no folder at all (a file in its place)
    // is reported as startServer reports a missing one. A folder that is a
    // link to the folder of another registered project is that project's.
    // A `rename` moves the folder and rewrites its manifest, so it also
    // refuses a folder that is a link at all, and a folder another
    // project's folder leads to.
    static std::optional<std::string> ownFolderProblem(const QMProject& project,
                                                       const std::vector<QMProject>& projects, bool rename);

    // `edited` with the name, path and bookmark of `stored`.
    static QMProject keepingLocation(const QMProject& stored, const QMProject& edited);

    // Whether two paths name one folder: the same device and inode once links
    // are followed (a link, "..", a trailing "/", a bind mount of the folder),
    // or, where either cannot be looked at (missing, unreadable), the same
    // normalized path.
    static bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b);

    // sameFolder against one folder, looked at once: for going through many
    // projects' folders with a look at each of theirs alone.
    class SameFolderAs {
    public:
        explicit SameFolderAs(const std::filesystem::path& folder);
        bool operator()(const std::filesystem::path& other) const;

    private:
        std::filesystem::path folder_;
        bool seen_ = false;
        unsigned long long device_ = 0, inode_ = 0;
        mutable std::optional<std::string> normalized_;
    };

    // A path with "." and ".." resolved and trailing "/" removed (the root
    // stays "/"): the form in which two project folders are compared.
    static std::string normalized(const std::filesystem::path& path);

    // Why `project`'s folder may not go to the Trash: it is also the folder
    // of another of `projects`, or holds one (the Trash would take it along),
    // compared by identity. None when it may.
    static std::optional<std::string> trashRefusal(const QMProject& project, const std::vector<QMProject>& projects);
};
