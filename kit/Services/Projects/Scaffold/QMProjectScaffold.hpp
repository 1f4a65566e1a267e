#pragma once

// New Vapor projects from the system's own templates: a Swift package with the
// executable target App and the test target AppTests, a .gitignore, a .env
// that points the project's mail at the local mail catcher, optional branded
// error pages rendered with Leaf, and optionally a git repository with a first
// commit. Also rewrites the package name of an existing manifest.

#include "Protocol/Records/QMProjectScaffoldOptions.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QMScaffoldError : public std::exception {
public:
    enum class Case {
        directoryExists,  // something already exists at the project folder's path
        invalidName,      // the name is not one plain folder name
    };

    static QMScaffoldError directoryExists(std::string name) { return {Case::directoryExists, std::move(name)}; }
    static QMScaffoldError invalidName(std::string name) { return {Case::invalidName, std::move(name)}; }

    Case kind() const { return case_; }
    const std::string& name() const { return name_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const QMScaffoldError& o) const { return case_ == o.case_ && name_ == o.name_; }

private:
    QMScaffoldError(Case c, std::string name);
    Case case_;
    std::string name_;
    std::string description_;
};

class QMProjectScaffold {
public:
    using Options = QMProjectScaffoldOptions;
    // Makes a repository with a first commit of everything in the folder;
    // answers whether a repository exists afterwards.
    using GitInitializer = std::function<boost::asio::awaitable<bool>(std::filesystem::path, std::string)>;

    static constexpr std::string_view firstCommitMessage = "Initial commit from Quillmere";

    // A scaffold that makes repositories with the git service.
    QMProjectScaffold();
    explicit QMProjectScaffold(GitInitializer initializeRepository);

    // Creates the project folder `parentDirectory/name` with its files and
    // answers it. Throws QMScaffoldError (an unusable name; anything already at
    // that path, in which case nothing is written) or the file system's
    // std::filesystem::filesystem_error of the step that failed (files written
    // before it stay). Git problems never fail the creation.
    boost::asio::awaitable<std::filesystem::path> create(Options options) const;

    // Replaces the first `name: "…"` of the folder's Package.swift with the new
    // name. Never fails and reports nothing; a name that could not be a
    // project's name leaves the manifest alone.
    static void rewritePackageName(const std::filesystem::path& projectFolder, const std::string& newName);

    // The longest folder name, in bytes, whose package the Swift toolchain
    // builds: the package takes the folder's name, and the build makes files
    // named after it with up to 39 bytes more
    // ("<name>PackageDiscoveredTests.swiftcrossimport"), each within the file
    // system's 255.
    static constexpr std::size_t longestNameBytes = 216;

    // A plain folder name: one path component, not empty, not "." or "..",
    // without "/" and without control characters; valid UTF-8.
    static bool isPlainFolderName(std::string_view name);
    // A name is usable for a new or renamed project when it is a plain folder
    // name no longer than `longestNameBytes`.
    static bool isUsableName(std::string_view name);

    // The name as a Swift string literal's contents: backslashes and quotation
    // marks escaped.
    static std::string swiftStringContents(std::string_view name);

    // The manifest of a new project (no final line feed).
    static std::string vaporPackageSwift(const std::string& name, bool includeLeaf);

private:
    static boost::asio::awaitable<std::filesystem::path> createWith(GitInitializer git, Options options);

    GitInitializer initializeRepository_;
};
