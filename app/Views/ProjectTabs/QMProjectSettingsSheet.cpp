/*
 * Shows one project's settings as a form and stores what the developer changed. The sheet works on
 * the project record it was opened with: build() fills the widgets from it, and edits made there
 * go through refresh(), which works out the warnings and the state of Save again from the widgets.
 * Save copies the widgets into an Edits value and hands it to the coroutine store(), which renames
 * first and then writes the other settings to the current record. The toolchain scan runs beside
 * this and refills the version picker when it ends. Both coroutines can outlive the sheet, so they
 * hold guarded pointers and test them after waiting.
 */
#include "Views/ProjectTabs/QMProjectSettingsSheet.hpp"

#include "Models/QMProjectOperationFailure.hpp"
#include "Services/Projects/Servers/QMPortAllocator.hpp"
#include "Services/Projects/Toolchains/QMToolchainService.hpp"
#include "Services/Support/QMBrand.hpp"
#include "Services/Support/QMProjectsFolder.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/ProjectTabs/QMProjectSheetRules.hpp"
#include "Views/ProjectTabs/QMProjectSheetStyle.hpp"
#include "Views/Common/QMLocateProject.hpp"
#include "Views/Binding/QMStateAction.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace QMProjectSheetStyle;

// What the widgets held at the moment of saving. store() reads this copy and no widget, so it can
// finish after the sheet has been deleted.
struct QMProjectSettingsSheet::Edits {
    std::string name;
    std::int64_t port = 0;
    bool runAtLogin = false;
    std::optional<std::string> swiftVersion;
    QMServerLaunchOptions launchOptions;
};

namespace {

constexpr int sheetWidth = 400;

// A titled group of the form: the header (when given) over a framed column.
QVBoxLayout* group(const QString& header, QWidget* parent, QVBoxLayout* into) {
    // Without a header the frame stands alone, as for the name and port.
    if (!header.isEmpty()) {
        auto* title = caption(header, parent, std::nullopt);
        auto font = title->font();
        font.setBold(true);
        title->setFont(font);
        into->addWidget(title);
    }
    return framedGroup(parent, into, 6);
}

// The text under the build picker. Any configuration other than debug gets the optimised text, so
// a third configuration would need its own case here.
QString buildDetail(QMServerLaunchOptions::BuildConfiguration configuration) {
    return configuration == QMServerLaunchOptions::BuildConfiguration::debug
               ? QStringLiteral("Fast to build. What you want while writing code.")
               : QStringLiteral("Optimised, and much slower to build \u2014 for measuring real performance.");
}

}  // namespace

// The constructor starts no scan, so a sheet made without this function offers just the system
// default until setToolchains() is called. The sheet deletes itself on close: a caller that keeps
// the returned pointer must guard it.
QDialog* QMProjectSettingsSheet::present(QWidget* parent, QMAppViewModel& appVM, const QMProject& project) {
    auto* sheet = new QMProjectSettingsSheet(appVM, project, parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->scanToolchains();
    sheet->open();
    return sheet;
}

// swiftVersion_ is initialised from project_, the parameter having been moved away, so project_
// must be declared before it in the class. build() has to come before refresh(), which uses the
// widgets without testing them.
QMProjectSettingsSheet::QMProjectSettingsSheet(QMAppViewModel& appVM, QMProject project, QWidget* parent)
    : QDialog(parent), appVM_(&appVM), project_(std::move(project)), swiftVersion_(project_.swiftVersion) {
    setObjectName(QStringLiteral("projectSettingsSheet"));
    setWindowTitle(QStringLiteral("Project Settings"));
    // With a parent, just that window is blocked; without one there is no window to attach to, so
    // the whole application is.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    build();
    refresh();
}

// MARK: - Layout

void QMProjectSettingsSheet::build() {
    auto* main = QMProjectSheetStyle::column(this, sheetWidth);
    auto* column = main->parentWidget();
    main->setContentsMargins(20, 20, 20, 20);
    main->setSpacing(8);

    // The header.
    auto* gear = symbol(QStringLiteral("gearshape.fill"), QMBrand::emberText(isDark(this)), 32, column);
    gear->setObjectName(QStringLiteral("settingsSymbol"));
    main->addWidget(gear, 0, Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("Project Settings"), column);
    title->setObjectName(QStringLiteral("sheetTitle"));
    auto titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    main->addWidget(title, 0, Qt::AlignHCenter);
    main->addSpacing(6);

    // Name and port.
    auto* basics = group(QString(), column, main);
    name_ = labelled<QLineEdit>(QStringLiteral("Name"), QStringLiteral("nameField"), column, basics);
    name_->setText(QString::fromStdString(project_.name));
    port_ = labelled<QLineEdit>(QStringLiteral("Port"), QStringLiteral("portField"), column, basics);
    port_->setFont(monospaced(port_->font()));
    port_->setText(QString::number(project_.port));
    portError_ = caption(QStringLiteral("Port must be a number between 1 and 65535"), column, errorColor);
    portError_->setObjectName(QStringLiteral("portError"));
    basics->addWidget(portError_);
    nameWarning_ = caption(QStringLiteral("Another project already uses this name."), column, warningColor);
    nameWarning_->setObjectName(QStringLiteral("nameInUseWarning"));
    basics->addWidget(nameWarning_);
    nameRule_ = caption(QString(), column, warningColor);
    nameRule_->setObjectName(QStringLiteral("nameRuleWarning"));
    basics->addWidget(nameRule_);
    portWarning_ = caption(QStringLiteral("Another project already uses this port."), column, warningColor);
    portWarning_->setObjectName(QStringLiteral("portInUseWarning"));
    basics->addWidget(portWarning_);

    // The toolchain.
    auto* toolchain = group(QStringLiteral("Swift Toolchain"), column, main);
    version_ = labelled<QComboBox>(QStringLiteral("Version"), QStringLiteral("versionPicker"), column, toolchain);
    toolchain->addWidget(codeCaption(
        QStringLiteral("The server runs with this toolchain's `swift`. Install more via swiftly or swift.org."), column));
    // No scan has delivered anything yet, so this gives the system default row, with a stored
    // version shown as the placeholder. setToolchains() fills the picker again later.
    fillVersionPicker();

    // How the server runs.
    const auto launch = project_.serverLaunchOptions();
    auto* run = group(QStringLiteral("Run"), column, main);
    build_ = labelled<QComboBox>(QStringLiteral("Build"), QStringLiteral("buildPicker"), column, run);
    // Each row carries its configuration as an integer, which editedLaunchOptions() casts back.
    // The choice therefore doesn't depend on the label.
    for (auto configuration : QMServerLaunchOptions::allConfigurations)
        build_->addItem(QString::fromUtf8(QMServerLaunchOptions::label(configuration).data(),
                                          static_cast<int>(QMServerLaunchOptions::label(configuration).size())),
                        static_cast<int>(configuration));
    // Chosen by position: this expects allConfigurations to list debug first and the other
    // configuration second. With another order, an untouched form would show the wrong build and
    // count as changed.
    build_->setCurrentIndex(launch.configuration == QMServerLaunchOptions::BuildConfiguration::debug ? 0 : 1);
    buildCaption_ = caption(QString(), column, std::nullopt, tertiary);
    buildCaption_->setObjectName(QStringLiteral("buildCaption"));
    run->addWidget(buildCaption_);
    environment_ = labelled<QLineEdit>(QStringLiteral("Environment"), QStringLiteral("environmentField"), column, run);
    environment_->setPlaceholderText(QStringLiteral("development"));
    // No stored name shows as blank, and editedLaunchOptions() turns blank back into no name, so
    // an untouched field doesn't count as a change.
    environment_->setText(QString::fromStdString(launch.environmentName.value_or("")));
    run->addWidget(codeCaption(QStringLiteral("Passed as Vapor's `--env`, which `configure.swift` reads to decide what "
                                              "to switch on. Blank leaves the app's own default."),
                               column));
    arguments_ = labelled<QLineEdit>(QStringLiteral("Arguments"), QStringLiteral("argumentsField"), column, run);
    arguments_->setPlaceholderText(QStringLiteral("none"));
    arguments_->setFont(monospaced(arguments_->font()));
    // hasChanges() compares the list parsed from this text with the stored one. An untouched field
    // stays unchanged as long as parseArguments() reads back what argumentsText() wrote.
    arguments_->setText(QString::fromStdString(launch.argumentsText()));
    run->addWidget(codeCaption(QStringLiteral("Appended to `swift run`. Hostname and port stay Quillmere's \u2014 it "
                                              "routes your .test domain to that port."),
                               column));
    // Decided once, from the stored options: refresh() neither shows nor hides this note while the
    // developer edits.
    if (!launch.isDefault()) {
        auto* applies = caption(QStringLiteral("Changes apply the next time this project's server starts."), column,
                                std::nullopt);
        applies->setObjectName(QStringLiteral("nextStartNote"));
        run->addWidget(applies);
    }

    // Startup.
    auto* startup = group(QStringLiteral("Startup"), column, main);
    runAtLogin_ = new QCheckBox(QStringLiteral("Run server at login"), column);
    runAtLogin_->setObjectName(QStringLiteral("runAtLoginToggle"));
    runAtLogin_->setChecked(project_.runsServerAtLogin());
    startup->addWidget(runAtLogin_);
    startup->addWidget(caption(QStringLiteral("Starts this project's server (and databases) automatically when "
                                              "Quillmere launches at login."),
                               column, std::nullopt, tertiary));

    // The folder.
    auto* place = group(QStringLiteral("Path"), column, main);
    auto* path = caption(QString::fromStdString(project_.path.string()), column, std::nullopt);
    path->setObjectName(QStringLiteral("projectPath"));
    path->setFont(monospaced(path->font()));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long path breaks anywhere rather than widening the sheet.
    path->setWordWrap(true);
    // Word wrap needs a place to break, and a path may hold no spaces. A zero-width space after
    // each slash gives it one: "/a/b" can break after either slash and looks the same on screen.
    path->setText(QString::fromStdString(project_.path.string()).replace(QLatin1Char('/'), QStringLiteral("/\u200B")));
    place->addWidget(path);
    missingRow_ = new QWidget(column);
    missingRow_->setObjectName(QStringLiteral("missingFolderRow"));
    auto* missing = new QHBoxLayout(missingRow_);
    missing->setContentsMargins(0, 0, 0, 0);
    auto* gone = caption(QStringLiteral("This folder isn't there any more."), missingRow_, warningColor);
    gone->setWordWrap(false);
    missing->addWidget(gone);
    missing->addStretch(1);
    auto* locate = new QPushButton(QStringLiteral("Locate\u2026"), missingRow_);
    locate->setObjectName(QStringLiteral("locateButton"));
    // A push button in a dialog is auto-default unless told otherwise, and Return in a text field
    // could then press Locate.
    locate->setAutoDefault(false);
    missing->addWidget(locate);
    place->addWidget(missingRow_);

    // The failure, then the buttons.
    errorText_ = caption(QString(), column, errorColor);
    errorText_->setObjectName(QStringLiteral("errorMessage"));
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    main->addWidget(errorText_);
    auto* buttons = buttonRow(column, QStringLiteral("Save"), QStringLiteral("saveButton"), &cancel_, &save_);
    buttons->setContentsMargins(0, 8, 0, 0);
    main->addLayout(buttons);

    // Connected after the fields are filled and all widgets exist. Earlier, the first setText()
    // would have run refresh() while later widgets were still null.
    for (auto* edit : {name_, port_, environment_, arguments_})
        connect(edit, &QLineEdit::textChanged, this, &QMProjectSettingsSheet::refresh);
    // activated is sent when the user picks a row, not when code sets the index, so refilling the
    // picker can't overwrite swiftVersion_. The system default row carries no data, which reads as
    // no version.
    connect(version_, &QComboBox::activated, this, [this](int index) {
        const auto data = version_->itemData(index);
        swiftVersion_ = data.isValid() ? std::optional<std::string>(data.toString().toStdString()) : std::nullopt;
        refresh();
    });
    connect(build_, &QComboBox::currentIndexChanged, this, &QMProjectSettingsSheet::refresh);
    connect(runAtLogin_, &QCheckBox::toggled, this, &QMProjectSettingsSheet::refresh);
    connect(locate, &QPushButton::clicked, this, [this] {
        if (!appVM_) return;
        // The callback may come after the sheet is gone, so it holds a guarded pointer instead of
        // this.
        QPointer<QMProjectSettingsSheet> sheet(this);
        QMLocateProject::run(project_, *appVM_, [sheet] {
            if (sheet) sheet->accept();
        }, QMProjectsFolder::url(), this);
    });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // A closed sheet can still exist for a while, since delete-on-close waits for the event loop.
    // The flag lets a failing save tell a closed sheet from an open one.
    connect(this, &QDialog::finished, this, [this] { closed_ = true; });
    connect(save_, &QPushButton::clicked, this, &QMProjectSettingsSheet::save);
    // Another project can take the name or port, or the folder can become unreachable, while the
    // sheet is open; the warnings and Save follow at once.
    if (appVM_) {
        connect(appVM_, &QMAppViewModel::projectsChanged, this, &QMProjectSettingsSheet::refresh);
        connect(appVM_, &QMAppViewModel::unreachableProjectIDsChanged, this, &QMProjectSettingsSheet::refresh);
    }
}

void QMProjectSettingsSheet::fillVersionPicker() {
    version_->clear();
    version_->addItem(systemDefaultLabel());
    // The default toolchain is left out because the first row already names it. With 6.1 as
    // default and 6.0 beside it, the rows are "System Default (Swift 6.1)" and "Swift 6.0".
    for (const auto& toolchain : toolchains_)
        if (!toolchain.isDefault)
            version_->addItem(QStringLiteral("Swift ") + QString::fromStdString(toolchain.version),
                              QString::fromStdString(toolchain.version));
    // A stored version that no row offers stays chosen, shown by name.
    int index = swiftVersion_ ? version_->findData(QString::fromStdString(*swiftVersion_)) : 0;
    // findData() gives -1 for a version without a row, and a combo box at index -1 shows its
    // placeholder. With "5.10" stored and just 6.0 offered, the picker reads "Swift 5.10" and
    // swiftVersion_ keeps its value.
    version_->setPlaceholderText(swiftVersion_ ? QStringLiteral("Swift ") + QString::fromStdString(*swiftVersion_)
                                               : QString());
    version_->setCurrentIndex(index);
}

void QMProjectSettingsSheet::setToolchains(std::vector<QMToolchain> toolchains) {
    // Replaces the whole list. The chosen version lives in swiftVersion_, not in the picker, so it
    // survives the refill.
    toolchains_ = std::move(toolchains);
    fillVersionPicker();
    refresh();
}

void QMProjectSettingsSheet::scanToolchains() {
    // Without an executor to scan on, the picker keeps the rows it has.
    if (!appVM_ || !appVM_->kitExecutor()) return;
    // The sheet and executor are passed as parameters, not captured: a coroutine keeps its
    // parameters in its own frame, while the lambda object is gone as soon as scanToolchains()
    // returns.
    auto scan = [](QPointer<QMProjectSettingsSheet> sheet, qm::Executor kit) -> qm::async<void> {
        // The user looks for a toolchain to choose: every toolchain is asked
        // its version again, so that one installed over another shows as it is.
        auto discover = [](qm::Executor executor) -> qm::async<std::vector<QMToolchain>> {
            auto service = std::make_shared<QMToolchainService>(executor);
            co_return co_await service->discoverToolchains(QMToolchainService::Versions::askedAgain);
        };
        auto operation = discover(kit);
        auto found = co_await qm::gui::awaitOn(kit, std::move(operation));
        // The sheet may have been closed and deleted during the scan; the result is then dropped.
        if (sheet) sheet->setToolchains(std::move(found));
    };
    scan_ = QMTask::spawn(scan(QPointer<QMProjectSettingsSheet>(this), *appVM_->kitExecutor()));
}

// MARK: - Derived values

std::string QMProjectSettingsSheet::trimmedName() const {
    return QMProjectSheetRules::trimmed(name_->text().toStdString());
}

std::optional<std::int64_t> QMProjectSettingsSheet::portValue() const {
    // Gives no value for text that isn't a usable port. The port error, portInUse(), hasChanges()
    // and canSave() all build on that.
    return QMProjectSheetRules::port(port_->text().toStdString());
}

bool QMProjectSettingsSheet::nameInUse() const {
    const auto name = trimmedName();
    // The project's own id is passed along so that its own name isn't reported as taken. An empty
    // name counts as free here; canSave() refuses it separately.
    return !name.empty() && appVM_ && appVM_->projectNameExists(name, project_.id);
}

bool QMProjectSettingsSheet::portInUse() const {
    const auto port = portValue();
    return port && appVM_ && appVM_->projectPortExists(*port, project_.id);
}

std::optional<std::string> QMProjectSettingsSheet::nameProblem() const {
    // The stored name is never refused: only a new name becomes a folder's.
    const auto name = trimmedName();
    return name == project_.name ? std::nullopt : QMProjectSheetRules::nameProblem(name);
}

QMServerLaunchOptions QMProjectSettingsSheet::editedLaunchOptions() const {
    QMServerLaunchOptions options;
    // Starting from default options, each field is overwritten from its widget. A blank
    // environment leaves environmentName unset, which differs from storing an empty string.
    options.configuration = static_cast<QMServerLaunchOptions::BuildConfiguration>(build_->currentData().toInt());
    const auto environment = QMProjectSheetRules::trimmed(environment_->text().toStdString());
    if (!environment.empty()) options.environmentName = environment;
    options.extraArguments = QMServerLaunchOptions::parseArguments(arguments_->text().toStdString());
    return options;
}

bool QMProjectSettingsSheet::hasChanges() const {
    const auto port = portValue();
    // An unusable port counts as a change: with 8080 stored and "abc" typed this is true, yet Save
    // stays off because canSave() also asks for a port value.
    return trimmedName() != project_.name || !port || *port != project_.port ||
           runAtLogin_->isChecked() != project_.runsServerAtLogin() || swiftVersion_ != project_.swiftVersion ||
           editedLaunchOptions() != project_.serverLaunchOptions();
}

QString QMProjectSettingsSheet::systemDefaultLabel() const {
    for (const auto& toolchain : toolchains_)
        if (toolchain.isDefault)
            return QStringLiteral("System Default (Swift ") + QString::fromStdString(toolchain.version) +
                   QStringLiteral(")");
    return QStringLiteral("System Default");
}

bool QMProjectSettingsSheet::canSave() const {
    // saving_ keeps a second save from starting while the first one is under way.
    return !trimmedName().empty() && portValue() && !nameInUse() && !portInUse() && !nameProblem() && hasChanges() &&
           !saving_;
}

// MARK: - Showing the state

void QMProjectSettingsSheet::refresh() {
    // An empty port field shows no error while the developer is retyping it, though Save is
    // disabled all the same.
    portError_->setVisible(!port_->text().isEmpty() && !portValue());
    nameWarning_->setVisible(nameInUse());
    const auto problem = nameProblem();
    nameRule_->setText(problem ? QString::fromStdString(*problem) : QString());
    nameRule_->setVisible(problem.has_value());
    portWarning_->setVisible(portInUse());
    buildCaption_->setText(buildDetail(editedLaunchOptions().configuration));
    missingRow_->setVisible(appVM_ && appVM_->unreachableProjectIDs().count(project_.id) > 0);
    errorText_->setText(error_ ? QString::fromStdString(*error_) : QString());
    errorText_->setVisible(error_.has_value());
    save_->setEnabled(canSave());
    save_->setText(saving_ ? QStringLiteral("Saving\u2026") : QStringLiteral("Save"));
}

// MARK: - Saving

void QMProjectSettingsSheet::showError(std::string text) {
    // The text stays until the next save clears it.
    error_ = std::move(text);
    refresh();
}

void QMProjectSettingsSheet::save() {
    const auto port = portValue();
    // Checked again here, because a call to save() need not come from the enabled button.
    if (!port || nameInUse() || portInUse() || !canSave() || !appVM_) return;
    // Set before refresh(), which then disables Save and changes its label. A failure shown in the
    // sheet resets it; success closes the sheet instead.
    saving_ = true;
    error_.reset();
    refresh();
    Edits edits;
    edits.name = trimmedName();
    edits.port = *port;
    edits.runAtLogin = runAtLogin_->isChecked();
    edits.swiftVersion = swiftVersion_;
    edits.launchOptions = editedLaunchOptions();
    // The save is nobody's to cancel: it stores the settings when the sheet
    // has closed, and a failure it meets then becomes a notice.
    auto report = [sheet = QPointer<QMProjectSettingsSheet>(this), appVM = appVM_,
                   name = project_.name](const std::string& message) {
        // An open sheet shows the failure itself and allows another try. Once it is closed or
        // deleted, the application model reports it, under the name the project had when the sheet
        // opened.
        if (sheet && !sheet->closed_) {
            sheet->error_ = message;
            sheet->saving_ = false;
            sheet->refresh();
        } else if (appVM) {
            appVM->reportProjectOperationFailure("Couldn\u2019t save the settings of " + name + ".", message);
        }
    };
    QMStateAction::spawn(report, store(QPointer<QMProjectSettingsSheet>(this), appVM_, project_, std::move(edits)));
}

// All arguments are taken by value, since the coroutine may go on after save() has returned and
// the sheet is gone.
qm::async<void> QMProjectSettingsSheet::store(QPointer<QMProjectSettingsSheet> sheet, QPointer<QMAppViewModel> appVM,
                                              QMProject opened, Edits edits) {
    if (!appVM) co_return;
    // The rename goes first because the loop below copies the stored record. In the other order,
    // settings would be written to a record that the rename has yet to change. If the rename
    // throws, none of the other settings are stored.
    if (edits.name != opened.name) {
        auto name = edits.name;
        co_await appVM->renameProject(opened, std::move(name));
        // The application model may have gone away while the rename was awaited.
        if (!appVM) co_return;
    }
    // The current record: a rename gave it its new name, folder and bookmark.
    for (const auto& stored : appVM->projects()) {
        // Matched by id, as the name may just have changed.
        if (stored.id != opened.id) continue;
        // Edits go into a copy of the current record, so fields this sheet doesn't offer keep
        // their present values rather than those from when it opened.
        auto copy = stored;
        copy.port = edits.port;
        // The environment variables are replaced when the allocator returns a new set for the
        // port; with no result they stay as they are.
        if (auto variables = QMPortAllocator::applying(static_cast<int>(edits.port), copy.environmentVariables))
            copy.environmentVariables = std::move(*variables);
        copy.autoStartServerAtLogin = edits.runAtLogin;
        copy.swiftVersion = edits.swiftVersion;
        copy.launchOptions = edits.launchOptions;
        appVM->updateProject(std::move(copy));
        // Leaves the loop right after the update, which may change the list being walked.
        break;
    }
    if (sheet) sheet->accept();
}
