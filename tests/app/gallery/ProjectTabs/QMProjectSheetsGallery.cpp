// The project sheets. New project: as first shown, with both warnings, with
// engines to install and a domain that needs routing, while it creates, after
// a failure, and with an unusable name. Project settings: unchanged, with the
// field messages, with stored launch options, toolchains and a missing folder,
// and after a failed rename.

#include "QMGallery.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/ProjectTabs/QMNewProjectSheet.hpp"
#include "Views/ProjectTabs/QMProjectSettingsSheet.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>

#include <map>

namespace {

namespace fs = std::filesystem;

// Builds the new-project and project-settings sheets for the gallery, one for each value of two
// enums. A builder makes a holder with in-memory settings and an app view model, prepares projects
// and folders on disk, constructs the sheet, and then fills in its fields or calls its display
// methods to reach the wanted state. What the sheet reads while being constructed must be in place
// before that, and what a user would type comes after. The holder ends up as a child of the sheet,
// which keeps the settings and view model alive with it.
fs::path scratch() { return fs::path(QDir::tempPath().toStdString()) / "qm-gallery-project-sheets"; }

// Keeps preferences in a map, so the sheets neither read nor change the user's real ones, and each
// holder starts with none.
class Settings final : public QMPreferenceStore {
public:
    std::optional<Value> object(const std::string& key) const override {
        // A key that was never set gives no value, which differs from a key holding an empty one.
        auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional<Value>(it->second);
    }
    // Setting no value removes the key, so a later read finds nothing.
    void set(const std::optional<Value>& value, const std::string& key) override {
        if (value) values[key] = *value;
        else values.erase(key);
    }
    // Defaults are dropped, so a read returns only what was set explicitly.
    void registerDefaults(const std::map<std::string, Value>&) override {}
    std::map<std::string, Value> values;
};

// Groups the settings with the view models that are created as its children, so that giving the
// holder a parent settles the lifetime of them all.
struct Holder : QObject {
    Settings settings;
};

QMAppViewModel* makeState(QObject* parent) {
    return new QMAppViewModel(std::make_shared<QMPersistenceService>(scratch() / "config.json"),
                              std::make_shared<QMSidebarLayoutStore>(scratch()),
                              std::make_shared<QMUpdateCheckStore>(scratch() / "package-updates.json"),
                              std::make_shared<QMPackageSnapshots>(scratch() / "PackageSnapshots"), parent);
}

// The path is only a placeholder and isn't created. The settings builder replaces it with one in
// the scratch folder.
QMProject project(const std::string& name, std::int64_t port) {
    QMProject p;
    p.id = QMUUID::random();
    p.name = qm::gallery::outside(name);
    p.path = "/home/dev/Quillmere/" + p.name;
    p.port = port;
    return p;
}

enum class NewState { initial, warnings, engines, creating, failed, badName };

// Each sheet starts with one existing project named Shop on port 8080, which the name warning
// needs.
QWidget* newProjectSheet(NewState state) {
    auto* holder = new Holder;
    auto* appVM = makeState(holder);
    appVM->setProjects({project("Shop", 8080)});
    const auto parent = scratch() / "Projects";
    fs::create_directories(parent);
    // Stored before the sheet is constructed, so the sheet starts from a folder that exists in the
    // scratch area and not from the user's own project directory.
    holder->settings.set(QMPreferenceStore::Value(parent.string()), QMNewProjectSheet::lastProjectDirectoryKey);
    // Only the engines state passes a service view model, and its manifest is loaded before the
    // sheet gets it. The other states pass null.
    QMServiceViewModel* engines = nullptr;
    if (state == NewState::engines) {
        engines = new QMServiceViewModel(holder);
        engines->loadManifest();
    }
    auto* sheet = new QMNewProjectSheet(*appVM, engines, holder->settings);
    holder->setParent(sheet);
    // The fields are set on the finished sheet, as typing and clicking would, so the sheet's own
    // reactions produce the messages.
    switch (state) {
        case NewState::initial:
            break;
        case NewState::warnings:
            // Both warnings: a project and a folder of that name.
            fs::create_directories(parent / qm::gallery::outside("Shop"));
            // The folder is created before the name is entered, so it is already there when the
            // sheet reacts to the name. It stays on disk for later entries, which use other names.
            sheet->nameField()->setText(QString::fromStdString(qm::gallery::outside("Shop")));
            break;
        case NewState::engines:
            sheet->nameField()->setText("Corner Shop");
            sheet->redisToggle()->setChecked(true);
            sheet->domainToggle()->setChecked(true);
            sheet->sslToggle()->setChecked(true);
            sheet->errorPagesToggle()->setChecked(true);
            break;
        case NewState::creating:
            sheet->nameField()->setText("Corner Shop");
            sheet->redisToggle()->setChecked(true);
            // A run in progress has a step text and no error. The failed state below is the
            // reverse: not running, no step, but an error.
            sheet->showRun(true, "Provisioning PostgreSQL\u2026", std::nullopt);
            break;
        case NewState::failed:
            sheet->nameField()->setText("Corner Shop");
            sheet->domainToggle()->setChecked(true);
            // Routing is switched on here, unlike in the engines state, where the domain is chosen
            // while routing is left untouched.
            appVM->setTestRoutingEnabled(true);
            sheet->showRun(false, std::nullopt,
                           qm::gallery::outside("Failed to install PostgreSQL: Couldn't download PostgreSQL 15: the "
                                                "network is unreachable."));
            break;
        case NewState::badName:
            // The slash is a path separator, so this can't be the name of a single folder.
            sheet->nameField()->setText("api/v2");
            break;
    }
    return sheet;
}

enum class SettingsState { unchanged, messages, launchOptions, failed };

QWidget* settingsSheet(SettingsState state) {
    auto* holder = new Holder;
    auto* appVM = makeState(holder);
    auto shop = project("Shop", 8080);
    auto blog = project("Blog", 8081);
    // The options are stored on the project before it is copied into the state and given to the
    // sheet, so both see them.
    if (state == SettingsState::launchOptions) {
        QMServerLaunchOptions options;
        options.configuration = QMServerLaunchOptions::BuildConfiguration::release;
        options.environmentName = "staging";
        options.extraArguments = {"--log", "debug"};
        shop.launchOptions = options;
        shop.swiftVersion = "5.10.1";
        shop.autoStartServerAtLogin = true;
    }
    // The folders exist, except where the sheet shows a missing one.
    shop.path = scratch() / "Quillmere" / shop.name;
    // Blog's folder exists in all states, so a missing folder can concern only the edited project.
    blog.path = scratch() / "Quillmere" / blog.name;
    fs::create_directories(blog.path);
    // Another settings entry may already have created this folder in the shared scratch area, so
    // it is removed and not just left uncreated.
    if (state == SettingsState::launchOptions)
        fs::remove_all(shop.path);
    else
        fs::create_directories(shop.path);
    appVM->setProjects({shop, blog});
    auto* sheet = new QMProjectSettingsSheet(*appVM, shop);
    holder->setParent(sheet);
    // The list is supplied directly, so it doesn't depend on installed toolchains. The second
    // one's version, 5.10.1, is the one the launch-options project asks for.
    sheet->setToolchains({QMToolchain{"default", "6.3", "/usr/bin", true},
                          QMToolchain{"org.swift.5101", "5.10.1", "/opt/" + qm::gallery::outside("swift-5.10.1"), false}});
    switch (state) {
        case SettingsState::unchanged:
        case SettingsState::launchOptions:
            break;
        case SettingsState::messages:
            // Differs from the other project's name, Blog, only in its capital letter.
            sheet->nameField()->setText(QString::fromStdString(qm::gallery::outside("blog")));
            // The space inside keeps this from being a port number.
            sheet->portField()->setText("80 80");
            break;
        case SettingsState::failed:
            sheet->nameField()->setText("Storefront");
            // The message is shown directly, without attempting a rename, so no folder of that
            // name has to exist.
            sheet->showError("A folder named \u201C" + qm::gallery::outside("Storefront") + "\u201D already exists there.");
            break;
    }
    return sheet;
}

}  // namespace

QM_GALLERY_ENTRY("project-sheets-new-initial", [] { return newProjectSheet(NewState::initial); });
QM_GALLERY_ENTRY("project-sheets-new-warnings", [] { return newProjectSheet(NewState::warnings); });
QM_GALLERY_ENTRY("project-sheets-new-engines-and-domain", [] { return newProjectSheet(NewState::engines); });
QM_GALLERY_ENTRY("project-sheets-new-creating", [] { return newProjectSheet(NewState::creating); });
QM_GALLERY_ENTRY("project-sheets-new-failed", [] { return newProjectSheet(NewState::failed); });
QM_GALLERY_ENTRY("project-sheets-new-unusable-name", [] { return newProjectSheet(NewState::badName); });
QM_GALLERY_ENTRY("project-sheets-settings-unchanged", [] { return settingsSheet(SettingsState::unchanged); });
QM_GALLERY_ENTRY("project-sheets-settings-messages", [] { return settingsSheet(SettingsState::messages); });
QM_GALLERY_ENTRY("project-sheets-settings-launch-options", [] { return settingsSheet(SettingsState::launchOptions); });
QM_GALLERY_ENTRY("project-sheets-settings-failed-rename", [] { return settingsSheet(SettingsState::failed); });
