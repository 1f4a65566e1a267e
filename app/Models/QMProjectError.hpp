#pragma once

// Why a project operation of the application refused: the error's text is the
// message the user sees.

#include <exception>
#include <string>

class QMProjectError : public std::exception {
public:
    enum class Case { duplicateName, folderExists, notAVaporProject, alreadyAdded, readOnly, notSettled, uninstalled };

    static QMProjectError duplicateName(const std::string& name) {
        return {Case::duplicateName, name,
                "A project named \u201C" + name + "\u201D already exists. Project names must be unique."};
    }
    static QMProjectError folderExists(const std::string& name) {
        return {Case::folderExists, name, "A folder named \u201C" + name + "\u201D already exists there."};
    }
    static QMProjectError notAVaporProject() {
        return {Case::notAVaporProject, {},
                "The selected folder doesn't appear to be a Vapor project. Make sure it contains a Package.swift "
                "with a Vapor dependency."};
    }
    static QMProjectError alreadyAdded() { return {Case::alreadyAdded, {}, "This project has already been added."}; }
    static QMProjectError readOnly() {
        return {Case::readOnly, {}, "This window is read-only. Quit the other Quillmere window, then take over."};
    }
    // Start-up (or the loss of the daemon) has not settled yet who runs the
    // services, so nobody may write the configuration.
    static QMProjectError notSettled() { return {Case::notSettled, {}, notSettledText}; }
    // The services were stopped to uninstall Quillmere: nothing runs them
    // until it is opened again.
    static QMProjectError uninstalled() { return {Case::uninstalled, {}, uninstalledText}; }
    static constexpr const char* uninstalledText =
        "Quillmere’s services were stopped to uninstall it. Quit Quillmere, and open it again to use it.";
    static constexpr const char* notSettledText =
        "Quillmere is still finding out who runs your projects’ services. Try again in a moment.";

    Case kind() const { return kind_; }
    const std::string& name() const { return name_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const QMProjectError& other) const { return kind_ == other.kind_ && name_ == other.name_; }

private:
    QMProjectError(Case kind, std::string name, std::string message)
        : kind_(kind), name_(std::move(name)), message_(std::move(message)) {}
    Case kind_;
    std::string name_;
    std::string message_;
};
