#pragma once

// Opening projects and files in the developer's editor.
//
// The supported editors are a fixed list, each found by its desktop id; the
// settings key qm.preferredEditor holds the raw value of the chosen one.
// "System Default" hands the project's Package.swift (or the file) to
// xdg-open, which picks the desktop's default application.

#include "Services/Launchers/QMDesktopApplications.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMPreferenceStore;

struct QMEditorApp {
    enum Case { systemDefault, xcode, vscode, cursor, zed, sublime };
    Case value = systemDefault;

    static constexpr std::array<Case, 6> allCases{systemDefault, xcode, vscode, cursor, zed, sublime};

    static std::optional<QMEditorApp> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;
    std::string_view displayName() const;
    // The desktop id the editor is found by; none for systemDefault and for
    // Xcode, which has no Linux form (so it never counts as installed).
    std::optional<std::string_view> desktopId() const;
    // The installed editor's program; none for systemDefault and for an
    // editor that is not installed.
    std::optional<qm::desktop::Application> appURL() const;
    // systemDefault first, then every installed editor in declaration order.
    static std::vector<QMEditorApp> installed();
    // What a project opens as: its Package.swift for systemDefault and Xcode,
    // the folder itself for the others.
    std::filesystem::path target(const std::filesystem::path& projectFolder) const;

    bool operator==(const QMEditorApp&) const = default;
};

struct QMEditorLauncher {
    static constexpr std::string_view preferredEditorKey = "qm.preferredEditor";
    // Desktop ids of plain text editors, tried when nothing else opens a file.
    static constexpr std::array<std::string_view, 4> fallbackTextEditors{
        "org.gnome.TextEditor", "org.gnome.gedit", "org.kde.kate", "mousepad"};

    // The stored editor when it is installed, else systemDefault.
    static QMEditorApp preferred(const QMPreferenceStore& defaults);
    static QMEditorApp preferred();

    // Opens the project folder in the preferred editor; when the editor cannot
    // be started, the project's Package.swift goes to the default application.
    static void open(const std::filesystem::path& projectFolder, const QMPreferenceStore& defaults);
    static void open(const std::filesystem::path& projectFolder);
    // Opens one file: the preferred editor, else the default application, else
    // a plain text editor.
    static void openFile(const std::filesystem::path& file, const QMPreferenceStore& defaults);
    static void openFile(const std::filesystem::path& file);

    // Hands a path to the desktop's default application (xdg-open); true when
    // xdg-open was started.
    static bool openWithDefaultApplication(const std::filesystem::path& path);
};
