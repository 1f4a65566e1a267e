#pragma once

// Throwaway test projects with test databases attached, for exercising a
// development build without touching real projects. Only in a scratch state
// (QM_STATE_DIR): everything lives in scratch-projects in the state folder and
// is registered through the application state like any other project.

#include "Core/Async.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMProject.hpp"

#include <QPointer>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QMAppViewModel;

struct QMDevFixtures {
    static constexpr std::string_view manifestName = ".fixture-databases.json";
    static constexpr std::string_view databaseUser = "quillmere";
    static constexpr std::string_view databaseHost = "127.0.0.1";

    class FixtureError : public std::runtime_error {
    public:
        FixtureError() : std::runtime_error("Test projects can only be created in a development state directory.") {}
    };

    static bool isAvailable();
    static std::filesystem::path directory();
    static std::filesystem::path manifestURL(const std::filesystem::path& folder);

    // Adds `count` fixture projects (TestProject<n>, the first free numbers),
    // each stored by the owner of the services before its databases are
    // attached. Ends early, without an error, once the state is gone.
    static qm::async<void> seed(int count, QPointer<QMAppViewModel> appVM);
    // Removes every fixture project and its database records, and deletes the folder.
    static void removeAll(QMAppViewModel& appVM);
    static int count(const QMAppViewModel& appVM);
    // The projects whose folder lies inside `folder`.
    static std::vector<QMProject> fixtures(const std::vector<QMProject>& projects, const std::filesystem::path& folder);

    // The texts of a fixture project named `name`.
    static std::string packageManifest(std::string_view name);
    static std::string entrypoint();
    static std::string configure();
    static std::string routes(std::string_view name);
    // Writes one fixture project's files into `directory`/`name`; its folder.
    static std::filesystem::path makeProject(const std::filesystem::path& directory, std::string_view name);

    static std::set<QMUUID> recordedDatabaseIDs(const std::filesystem::path& folder);
    static void recordDatabaseIDs(const std::set<QMUUID>& ids, const std::filesystem::path& folder);

private:
    static qm::async<std::set<QMUUID>> attachDatabases(QMProject project, int variant, QPointer<QMAppViewModel> appVM);
};
