/*
 * Shows the dialog for a new Vapor project and carries out the creation behind it. Widgets and a
 * few fields hold the state, and refresh() redraws everything from them after a change, so
 * handlers set a value and call it. Pressing Create copies the choices out of the widgets and
 * starts run(), a detached coroutine that installs absent services, then makes the project through
 * the daemon if the app has one, or in this process if not. The run holds the sheet and view
 * models through QPointers, because they can be gone after a co_await. Progress comes back through
 * report(), and the outcome through finish().
 */
#include "Views/ProjectTabs/QMNewProjectSheet.hpp"
#include "Views/Widgets/QMWholeLineEdit.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Support/QMDefaults.hpp"
#include "Models/QMProjectOperationFailure.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "Services/Network/QMDomainService.hpp"
#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"
#include "Services/Support/QMBrand.hpp"
#include "Services/Support/QMProjectsFolder.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/ProjectTabs/QMProjectSheetRules.hpp"
#include "Views/ProjectTabs/QMProjectSheetStyle.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>

namespace fs = std::filesystem;

// What the user chose, copied out of the widgets in create() and handed to run() by value. The
// coroutine reads this copy and not the sheet, so closing the sheet or editing it midway changes
// nothing in a run under way.
struct QMNewProjectSheet::Choices {
    std::string name;
    fs::path parentDirectory;
    // Empty when Provision Database is off; the steps that install and provision an engine are
    // then skipped.
    std::optional<QMDatabaseType> engine;
    bool redis = false;
    bool domain = false;
    bool ssl = false;
    bool git = true;
    bool errorPages = false;
    // Filled in even when domain is false, and read by the run's steps only when it is true.
    std::string hostname;
    std::int64_t port = 8080;
};

using namespace QMProjectSheetStyle;

namespace {

constexpr int sheetWidth = 440;
// The order matters: an entry's index is also its button's id in the group and its slot in
// engineButtons_. build(), the toggle handler and refresh() all count on the three agreeing.
constexpr std::array<QMDatabaseType, 3> fluentDatabaseTypes{QMDatabaseType::postgresql, QMDatabaseType::mysql,
                                                            QMDatabaseType::sqlite};

// A warning line: the triangle and the text, orange, caption-sized.
QWidget* warningLine(const QString& objectName, QLabel** text, QWidget* parent) {
    // The caller keeps the text label, handed out through the pointer, and reaches the whole row
    // as that label's parentWidget() to show or hide it. Putting the label into another container
    // would break this.
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(symbol(QStringLiteral("exclamationmark.triangle.fill"), warningColor, 12, row), 0, Qt::AlignTop);
    *text = caption(QString(), row, warningColor);
    (*text)->setObjectName(objectName + QStringLiteral("Text"));
    layout->addWidget(*text, 1);
    return row;
}

// Turns a project name into an identifier by replacing each character outside a-z and 0-9 with one
// underscore, after lowercasing. Runs are not merged: "My App 2" gives "my_app_2", and "a  b" with
// two spaces gives "a__b".
std::string lowercasedUnderscored(const std::string& name) {
    std::string out;
    // Goes by code points, so an emoji yields one underscore and not two, as it would with UTF-16
    // units.
    for (char32_t c : QString::fromStdString(name).toLower().toUcs4())
        out += (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ? static_cast<char>(c) : '_';
    return out;
}

// Shared by createThroughOwner() and createHere(), so both ways of creating a project ask for the
// same scaffold. An empty engine goes through as it is and stands for no database.
QMProjectScaffoldOptions scaffoldOptions(const std::string& name, const fs::path& parent,
                                         std::optional<QMDatabaseType> engine, std::int64_t port, bool git,
                                         bool errorPages) {
    QMProjectScaffoldOptions options;
    options.name = name;
    options.parentDirectory = parent;
    options.databaseType = engine;
    options.port = port;
    options.initializeGitRepository = git;
    options.includeErrorPages = errorPages;
    // Without services of its own the window knows the catcher's port from
    // the environment the services are given; an owner sets its own.
    options.mailPort = QMInProcessBackend::mailPortFromEnvironment();
    return options;
}

// A scaffold of its own makes the folder (the scaffold keeps no state).
qm::async<fs::path> makeFolder(QMProjectScaffoldOptions options) {
    // The scaffold is a local of the coroutine, so the co_await below keeps it alive until
    // create() has finished. The options are taken by value for the same reason.
    QMProjectScaffold scaffold;
    co_return co_await scaffold.create(std::move(options));
}

// Gives a copy, so a change to the result reaches the app only through updateProject(). The result
// is empty when there is no id or when the project has left the list, which callers must test for
// after a wait.
std::optional<QMProject> storedProject(const QMAppViewModel& appVM, const std::optional<QMUUID>& id) {
    if (!id) return std::nullopt;
    for (const auto& project : appVM.projects())
        if (project.id == *id) return project;
    return std::nullopt;
}

std::string display(QMDatabaseType type) { return std::string(qm::displayName(type)); }

}  // namespace

// MARK: - Presenting

QDialog* QMNewProjectSheet::present(QWidget* parent, QMAppViewModel& appVM) {
    // The service view model may be null; engines_ is tested wherever it is used.
    auto* sheet = new QMNewProjectSheet(appVM, appVM.serviceViewModel(), QMDefaults::store(), parent);
    // Qt deletes the sheet once it closes, and open() returns without waiting for that. A caller
    // that keeps the returned pointer has to watch for the deletion, for example with a QPointer.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

QMNewProjectSheet::QMNewProjectSheet(QMAppViewModel& appVM, QMServiceViewModel* engines, QMPreferenceStore& settings,
                                     QWidget* parent)
    : QDialog(parent), appVM_(&appVM), engines_(engines), settings_(settings) {
    setObjectName(QStringLiteral("newProjectSheet"));
    setWindowTitle(QStringLiteral("New Vapor Project"));
    // With a parent, the sheet blocks just that window and its ancestors. Without one there is no
    // window to attach to, so it blocks the whole application.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);

    // The folder last chosen, while something is there; else the projects folder.
    parentDirectory_ = QMProjectsFolder::url();
    if (auto last = settings_.stringForKey(lastProjectDirectoryKey); last && !last->empty()) {
        // The error_code overload reports trouble without throwing; a path that cannot be examined
        // counts as absent, and the projects folder set above stays.
        std::error_code error;
        if (fs::exists(fs::symlink_status(*last, error))) parentDirectory_ = fs::path(*last);
    }
    // The engine preselected by the settings, when it is one the picker offers.
    if (auto raw = settings_.stringForKey(defaultDatabaseTypeKey)) {
        // Stored text that matches none of the three, such as the one for Redis, leaves
        // selectedType_ as it was. That keeps the selection to engines that have a button.
        for (auto type : fluentDatabaseTypes)
            if (qm::json::toText(type) == *raw) selectedType_ = type;
    }
    build();
    // Must come before the refresh() below, which returns at its first line while the flag is set
    // and would leave the labels empty and the optional rows showing.
    building_ = false;
    refresh();
}

// MARK: - Layout

QWidget* QMNewProjectSheet::section() {
    // Adds a framed group to the form and returns the frame's widget, from which build() takes the
    // layout. content_ must already have its QVBoxLayout, since the cast is unchecked.
    return framedGroup(content_, static_cast<QVBoxLayout*>(content_->layout()), 8)->parentWidget();
}

// Makes every widget once; from then on refresh() changes texts and visibility and nothing is
// rebuilt. The signals are connected last, so the initial setChecked() calls do not run handlers
// that touch widgets not yet made.
void QMNewProjectSheet::build() {
    auto* main = QMProjectSheetStyle::column(this, sheetWidth);
    auto* column = main->parentWidget();
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);

    // 1. The mark and the title.
    auto* header = new QVBoxLayout;
    header->setContentsMargins(0, 20, 0, 12);
    header->setSpacing(4);
    auto* mark = new QLabel(column);
    mark->setObjectName(QStringLiteral("brandMark"));
    // Sized in device pixels so the mark stays sharp: at a ratio of 2 the pixmap is 56 by 56
    // pixels, and setting the same ratio on it makes it draw as 28 by 28.
    QPixmap markImage(QSize(28, 28) * devicePixelRatioF());
    markImage.setDevicePixelRatio(devicePixelRatioF());
    markImage.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap goes to the label; a pixmap should
        // not be copied while it is being painted on.
        QPainter painter(&markImage);
        painter.setRenderHint(QPainter::Antialiasing);
        QMBrand::drawMark(painter, QRectF(0, 0, 28, 28), QMBrand::emberText(isDark(this)), std::nullopt,
                          QMBrand::MarkVariant::menuBar);
    }
    mark->setPixmap(markImage);
    mark->setFixedSize(28, 28);
    header->addWidget(mark, 0, Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("New Vapor Project"), column);
    title->setObjectName(QStringLiteral("sheetTitle"));
    auto titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    header->addWidget(title, 0, Qt::AlignHCenter);
    main->addLayout(header);

    // 2. The form: four sections.
    content_ = new QWidget(column);
    // Gives content_ the layout that section() looks up, so this has to precede the first call to
    // it.
    auto* form = new QVBoxLayout(content_);
    form->setContentsMargins(20, 0, 20, 8);
    form->setSpacing(10);
    main->addWidget(content_);

    // Name and place.
    auto* place = section();
    auto* placeLayout = static_cast<QVBoxLayout*>(place->layout());
    auto* nameRow = labelledRow(QStringLiteral("Project Name"), place, placeLayout);
    name_ = new QLineEdit(place);
    qm::widgets::holdWholeText(name_);
    name_->setObjectName(QStringLiteral("projectNameField"));
    name_->setAccessibleName(QStringLiteral("Project Name"));
    nameRow->addWidget(name_, 1);
    placeLayout->addWidget(warningLine(QStringLiteral("nameInUseWarning"), &nameWarning_, place));
    placeLayout->addWidget(warningLine(QStringLiteral("nameRuleWarning"), &nameRule_, place));
    auto* locationRow = labelledRow(QStringLiteral("Location"), place, placeLayout);
    location_ = caption(QString(), place, std::nullopt);
    location_->setObjectName(QStringLiteral("resolvedPath"));
    location_->setWordWrap(false);
    location_->setMinimumWidth(10);
    // The label's own text width is ignored when the row is laid out. A long path therefore cannot
    // widen the sheet, and elideLocation() fits the text to whatever width the label gets.
    location_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    locationRow->addWidget(location_, 1);
    // Lets eventFilter() see the label's resize events and cut the path again for the new width.
    location_->installEventFilter(this);
    auto* choose = new QPushButton(QStringLiteral("Choose\u2026"), place);
    choose->setObjectName(QStringLiteral("chooseLocationButton"));
    // Push buttons in a QDialog are auto-default unless told otherwise, which would let the Return
    // key land on this one. The engine buttons below switch it off as well.
    choose->setAutoDefault(false);
    locationRow->addWidget(choose);
    placeLayout->addWidget(warningLine(QStringLiteral("folderExistsWarning"), &folderWarning_, place));
    // This text is fixed, so refresh() merely shows or hides the row. The two warnings under the
    // name are rewritten each time.
    folderWarning_->setText(
        QStringLiteral("A folder with this name already exists here. Pick a different name or location."));

    // Databases.
    auto* databases = section();
    auto* databasesLayout = static_cast<QVBoxLayout*>(databases->layout());
    provision_ = new QCheckBox(QStringLiteral("Provision Database"), databases);
    provision_->setObjectName(QStringLiteral("provisionDatabaseToggle"));
    provision_->setChecked(true);
    databasesLayout->addWidget(provision_);
    databaseRows_ = new QWidget(databases);
    databaseRows_->setObjectName(QStringLiteral("databaseRows"));
    auto* rows = new QVBoxLayout(databaseRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    auto* pickerRow = labelledRow(QStringLiteral("Database"), databaseRows_, rows);
    auto* segments = new QButtonGroup(this);
    // Checking one engine unchecks the one before it, which sends two idToggled signals: one off
    // and one on.
    segments->setExclusive(true);
    auto* segmentRow = new QHBoxLayout;
    segmentRow->setSpacing(0);
    for (std::size_t i = 0; i < fluentDatabaseTypes.size(); ++i) {
        const auto type = fluentDatabaseTypes[i];
        auto* button = new QPushButton(QString::fromStdString(display(type)), databaseRows_);
        // The text's length is passed along with its data, so nothing depends on a terminating
        // zero.
        button->setObjectName(QStringLiteral("engine-") +
                              QString::fromUtf8(qm::json::toText(type).data(), static_cast<int>(qm::json::toText(type).size())));
        button->setCheckable(true);
        button->setAutoDefault(false);
        // The id is the index into fluentDatabaseTypes, which the idToggled handler uses to get
        // back to the type.
        segments->addButton(button, static_cast<int>(i));
        segmentRow->addWidget(button, 1);
        engineButtons_[i] = button;
    }
    pickerRow->addLayout(segmentRow, 1);
    engineStatus_ = makeStatusLine(QStringLiteral("engineStatus"), databaseRows_);
    rows->addWidget(engineStatus_.row);
    redis_ = new QCheckBox(QStringLiteral("Enable Redis"), databaseRows_);
    redis_->setObjectName(QStringLiteral("enableRedisToggle"));
    rows->addWidget(redis_);
    redisStatus_ = makeStatusLine(QStringLiteral("redisStatus"), databaseRows_);
    rows->addWidget(redisStatus_.row);
    redisCaption_ = caption(QStringLiteral("For caching, sessions, and job queues"), databaseRows_, std::nullopt, tertiary);
    redisCaption_->setObjectName(QStringLiteral("redisCaption"));
    rows->addWidget(redisCaption_);
    databasesLayout->addWidget(databaseRows_);

    // Domain.
    auto* domainSection = section();
    auto* domainLayout = static_cast<QVBoxLayout*>(domainSection->layout());
    domain_ = new QCheckBox(QStringLiteral("Pretty Domain"), domainSection);
    domain_->setObjectName(QStringLiteral("prettyDomainToggle"));
    domainLayout->addWidget(domain_);
    domainRows_ = new QWidget(domainSection);
    domainRows_->setObjectName(QStringLiteral("domainRows"));
    auto* domainRowsLayout = new QVBoxLayout(domainRows_);
    domainRowsLayout->setContentsMargins(0, 0, 0, 0);
    domainRowsLayout->setSpacing(6);
    auto* addressRow = labelledRow(QStringLiteral("Address"), domainRows_, domainRowsLayout);
    address_ = caption(QString(), domainRows_, std::nullopt);
    address_->setObjectName(QStringLiteral("domainAddress"));
    address_->setFont(monospaced(address_->font()));
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    addressRow->addWidget(address_, 1);
    domainRowsLayout->addWidget(warningLine(QStringLiteral("domainInUseWarning"), &domainWarning_, domainRows_));
    ssl_ = new QCheckBox(QStringLiteral("Enable SSL (HTTPS)"), domainRows_);
    ssl_->setObjectName(QStringLiteral("enableSSLToggle"));
    domainRowsLayout->addWidget(ssl_);
    auto* noteRow = new QHBoxLayout;
    noteRow->setSpacing(6);
    noteIcon_ = new QLabel(domainRows_);
    noteIcon_->setObjectName(QStringLiteral("domainNoteSymbol"));
    noteIcon_->setFixedSize(12, 12);
    noteRow->addWidget(noteIcon_, 0, Qt::AlignTop);
    note_ = caption(QString(), domainRows_, std::nullopt);
    note_->setObjectName(QStringLiteral("domainSetupNote"));
    noteRow->addWidget(note_, 1);
    domainRowsLayout->addLayout(noteRow);
    domainLayout->addWidget(domainRows_);

    // Project files.
    auto* files = section();
    auto* filesLayout = static_cast<QVBoxLayout*>(files->layout());
    git_ = new QCheckBox(QStringLiteral("Initialize Git Repository"), files);
    git_->setObjectName(QStringLiteral("initializeGitToggle"));
    git_->setChecked(true);
    filesLayout->addWidget(git_);
    gitCaption_ = caption(QStringLiteral("Runs git init, adds a .gitignore, and makes an initial commit."), files,
                          std::nullopt, tertiary);
    gitCaption_->setObjectName(QStringLiteral("gitCaption"));
    filesLayout->addWidget(gitCaption_);
    errorPages_ = new QCheckBox(QStringLiteral("Friendly Error Pages"), files);
    errorPages_->setObjectName(QStringLiteral("errorPagesToggle"));
    filesLayout->addWidget(errorPages_);
    errorPagesCaption_ = caption(QStringLiteral("Adds Leaf and branded 404/500 pages, so unmatched routes render HTML "
                                                "instead of Vapor's JSON."),
                                 files, std::nullopt, tertiary);
    errorPagesCaption_->setObjectName(QStringLiteral("errorPagesCaption"));
    filesLayout->addWidget(errorPagesCaption_);

    // 3. The status line while a creation runs.
    statusRow_ = new QWidget(column);
    statusRow_->setObjectName(QStringLiteral("statusRow"));
    auto* statusLayout = new QHBoxLayout(statusRow_);
    statusLayout->setContentsMargins(20, 4, 20, 0);
    statusLayout->setSpacing(8);
    auto* spinner = new QProgressBar(statusRow_);
    // An equal minimum and maximum of 0 puts the bar in Qt's busy mode. The run has steps but no
    // measurable progress.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(40, 8);
    statusLayout->addWidget(spinner);
    statusText_ = caption(QString(), statusRow_, std::nullopt);
    statusText_->setObjectName(QStringLiteral("statusMessage"));
    statusLayout->addWidget(statusText_, 1);
    main->addWidget(statusRow_);

    // 4. The failure.
    auto* errorHolder = new QWidget(column);
    auto* errorLayout = new QHBoxLayout(errorHolder);
    errorLayout->setContentsMargins(20, 4, 20, 0);
    errorText_ = caption(QString(), errorHolder, errorColor);
    errorText_->setObjectName(QStringLiteral("errorMessage"));
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLayout->addWidget(errorText_);
    main->addWidget(errorHolder);

    // 5. The buttons.
    auto* buttons = buttonRow(column, QStringLiteral("Create Project"), QStringLiteral("createProjectButton"), &cancel_,
                              &create_);
    buttons->setContentsMargins(20, 16, 20, 20);
    main->addLayout(buttons);

    // The switches' side effects follow changes made while the sheet is shown.
    connect(name_, &QLineEdit::textChanged, this, &QMNewProjectSheet::refresh);
    // Turning provisioning off also clears what its hidden rows held. Unticking Redis is needed
    // because create() reads that box without looking at this one; otherwise Redis would be set up
    // from a choice no longer visible. The engine returns to PostgreSQL, even if the settings had
    // preselected another.
    connect(provision_, &QCheckBox::toggled, this, [this](bool on) {
        if (!on) {
            selectedType_ = QMDatabaseType::postgresql;
            redis_->setChecked(false);
        }
        refresh();
    });
    // The engine follows the segment's state whatever turned it on: a click,
    // a key, or an assistive tool's toggle.
    connect(segments, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        // The off signal of the previous button is ignored. This call leads to refresh(), which
        // sets the buttons again, and the chain ends there because setChecked() emits nothing when
        // the state does not change.
        if (on) setSelectedDatabaseType(fluentDatabaseTypes[static_cast<std::size_t>(id)]);
    });
    connect(redis_, &QCheckBox::toggled, this, &QMNewProjectSheet::refresh);
    connect(domain_, &QCheckBox::toggled, this, [this](bool on) {
        if (!on) ssl_->setChecked(false);
        refresh();
    });
    for (auto* toggle : {ssl_, git_, errorPages_}) connect(toggle, &QCheckBox::toggled, this, &QMNewProjectSheet::refresh);
    connect(choose, &QPushButton::clicked, this, [this] { chooseDirectory(); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(create_, &QPushButton::clicked, this, &QMNewProjectSheet::create);
    if (appVM_) {
        // The name and domain warnings, the routing note and the state of the Create button depend
        // on the app as well as on the sheet. A project added elsewhere while the sheet is open
        // has to show here at once.
        connect(appVM_, &QMAppViewModel::projectsChanged, this, &QMNewProjectSheet::refresh);
        connect(appVM_, &QMAppViewModel::testRoutingEnabledChanged, this, &QMNewProjectSheet::refresh);
    }
    if (engines_) {
        // The engine and Redis lines are worked out from these two lists: whether a service is
        // installed, and the size of its download.
        connect(engines_, &QMServiceViewModel::installedServicesChanged, this, &QMNewProjectSheet::refresh);
        connect(engines_, &QMServiceViewModel::availableServicesChanged, this, &QMNewProjectSheet::refresh);
    }
}

// Makes the row with an empty symbol and empty texts; showServiceStatus() fills them. The struct
// holds plain pointers, and the widgets belong to the parent through Qt's ownership.
QMNewProjectSheet::StatusLine QMNewProjectSheet::makeStatusLine(const QString& objectName, QWidget* parent) {
    StatusLine line;
    line.row = new QWidget(parent);
    line.row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(line.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    line.symbol = new QLabel(line.row);
    line.symbol->setFixedSize(12, 12);
    layout->addWidget(line.symbol);
    line.text = caption(QString(), line.row, std::nullopt);
    line.text->setObjectName(QStringLiteral("serviceStatusText"));
    line.text->setWordWrap(false);
    layout->addWidget(line.text);
    line.size = caption(QString(), line.row, std::nullopt, tertiary);
    line.size->setObjectName(QStringLiteral("serviceStatusSize"));
    line.size->setWordWrap(false);
    layout->addWidget(line.size);
    layout->addStretch(1);
    return line;
}

// The engine's line: no server for SQLite, installed, or installed on the way
// (with the download's size when the catalogue has the engine).
void QMNewProjectSheet::showServiceStatus(StatusLine& line, QMDatabaseType type, bool installed) {
    // SQLite counts as ready whatever the caller passes, and its branch below comes first so that
    // it never reads as installed or to be installed.
    const bool ready = type == QMDatabaseType::sqlite || installed;
    line.symbol->setPixmap(ready ? qm::symbols::pixmap(QStringLiteral("checkmark.circle"), installedColor, 12,
                                                       devicePixelRatioF())
                                 : qm::symbols::pixmap(QStringLiteral("arrow.down.circle"),
                                                       QMBrand::emberText(isDark(this)), 12, devicePixelRatioF()));
    const auto name = QString::fromStdString(display(type));
    QString size;
    if (type == QMDatabaseType::sqlite) {
        line.text->setText(QStringLiteral("No server needed"));
    } else if (installed) {
        line.text->setText(name + QStringLiteral(" is installed"));
    } else {
        line.text->setText(name + QStringLiteral(" will be installed automatically"));
        if (engines_)
            for (const auto& definition : engines_->availableServices())
                if (definition.type == type) {
                    // A linked build of the distribution's programs downloads nothing.
                    if (definition.compressedSize > 0)
                        size = QStringLiteral("(") + QString::fromStdString(definition.formattedSize()) +
                               QStringLiteral(")");
                    break;
                }
    }
    // Written on each call, also when empty. Switching from an engine with a known download size
    // to an installed one would otherwise leave the old size standing.
    line.size->setText(size);
    line.size->setVisible(!size.isEmpty());
}

// MARK: - Derived values

std::string QMNewProjectSheet::trimmedName() const { return QMProjectSheetRules::trimmed(name_->text().toStdString()); }

// An empty name is not a conflict. It keeps Create disabled through canCreate() without showing a
// warning in a sheet just opened.
bool QMNewProjectSheet::nameInUse() const {
    const auto name = trimmedName();
    return !name.empty() && appVM_ && appVM_->projectNameExists(name, std::nullopt);
}

std::optional<std::string> QMNewProjectSheet::nameProblem() const { return QMProjectSheetRules::nameProblem(trimmedName()); }

// Asks the disk on each call and remembers nothing, so a folder that appears or goes away is
// noticed at the next refresh() or press of Create.
bool QMNewProjectSheet::targetFolderExists() const {
    const auto name = trimmedName();
    // A name that cannot be a folder's has its own message.
    if (!parentDirectory_ || name.empty() || nameProblem()) return false;
    // The status is taken without following a final symbolic link, so a link whose target is gone
    // still counts as occupying the name. An error while looking counts as no folder.
    std::error_code error;
    return fs::exists(fs::symlink_status(*parentDirectory_ / name, error));
}

// With the parent /srv/code and the name " blog " this gives /srv/code/blog, the same join
// targetFolderExists() tests. Until a name is typed it is the parent alone.
QString QMNewProjectSheet::resolvedPath() const {
    if (!parentDirectory_) return QStringLiteral("No location selected");
    const auto name = trimmedName();
    if (name.empty()) return QString::fromStdString(parentDirectory_->string());
    return QString::fromStdString((*parentDirectory_ / name).string());
}

// Builds the host label from ASCII letters and digits; anything else between them becomes a single
// hyphen. The hyphen is held back until the next usable character, so none ends up at the start or
// end: "My  App!" gives "my-app.test", and "Café Bar" gives "caf-bar.test". A name with nothing
// usable, such as "!!!", gives "app.test". Length is not limited here; run() puts the result
// through isValidHostname().
std::string QMNewProjectSheet::domainHostname(const QString& projectName) {
    std::string label;
    bool pendingHyphen = false;
    for (char32_t c : projectName.toLower().toUcs4()) {
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            if (pendingHyphen && !label.empty()) label += '-';
            pendingHyphen = false;
            label += static_cast<char>(c);
        } else {
            pendingHyphen = true;
        }
    }
    return (label.empty() ? std::string("app") : label) + ".test";
}

// Passes the untrimmed text, which makes no difference: spaces at either end never reach the
// label.
std::string QMNewProjectSheet::domainHostname() const { return domainHostname(name_->text()); }

// Names the project that already holds the hostname. It is empty while Pretty Domain is off, so a
// clash blocks creation only when the domain is wanted. Different names can clash: "My App" and
// "my-app" both lead to my-app.test.
std::optional<std::string> QMNewProjectSheet::domainOwner() const {
    if (!domain_->isChecked() || !appVM_) return std::nullopt;
    const auto* owner = appVM_->projectWithDomain(domainHostname(), std::nullopt);
    return owner ? std::optional(owner->name) : std::nullopt;
}

// Used by the warning in the sheet and by the error run() throws, so the user reads the same
// sentence in both places.
std::string QMNewProjectSheet::domainTakenText(const std::string& hostname, const std::string& owner) {
    return hostname + " is already the domain of \u201C" + owner +
           "\u201D. Untick Pretty Domain, or choose another name.";
}

// Falls back to 8080 both when nothing is stored and when the stored text does not pass as a port.
std::int64_t QMNewProjectSheet::defaultPort(const std::optional<std::string>& stored) {
    auto port = stored ? QMProjectSheetRules::port(*stored) : std::nullopt;
    return port.value_or(8080);
}

std::int64_t QMNewProjectSheet::defaultPort() const { return defaultPort(settings_.stringForKey(defaultPortKey)); }

// Chooses among four texts. With routing on, the administrator password is not mentioned, matching
// createHere(), which enables routing only when it is off. SSL adds the certificate approval in
// either case.
QString QMNewProjectSheet::domainSetupNote(bool testRoutingEnabled, bool sslEnabled) {
    if (testRoutingEnabled)
        return sslEnabled ? QStringLiteral("Reachable at this address. The first HTTPS domain asks once for "
                                           "certificate store approval to trust Quillmere's local certificate.")
                          : QStringLiteral("Reachable at this address via Quillmere's local .test proxy.");
    const QString admin = QStringLiteral(
        "Heads up: Quillmere will ask for your administrator password once to set up .test routing. Other local "
        "servers on 127.0.0.1 (e.g. Laravel Herd) keep working alongside.");
    if (!sslEnabled) return admin;
    return admin + QStringLiteral(" HTTPS also asks once for certificate store approval to trust Quillmere's local certificate.");
}

// The one condition for creating: it enables the button in refresh() and is asked again in
// create(). A new reason to refuse belongs here, with a warning in refresh() so that the user can
// see why the button is off.
bool QMNewProjectSheet::canCreate() const {
    return !trimmedName().empty() && parentDirectory_ && !creating_ && !targetFolderExists() && !nameInUse() &&
           !nameProblem() && !domainOwner();
}

void QMNewProjectSheet::setSelectedDatabaseType(QMDatabaseType type) {
    selectedType_ = type;
    refresh();
}

// An empty value means no location: the path line says so, and canCreate() is false until a folder
// is set.
void QMNewProjectSheet::setParentDirectory(std::optional<fs::path> folder) {
    parentDirectory_ = std::move(folder);
    refresh();
}

// MARK: - Showing the state

void QMNewProjectSheet::refresh() {
    // Recomputes the whole sheet from the fields, the boxes and the view models, so it can be
    // called after any change and as often as needed. Until build() is done the widgets it touches
    // may not exist, hence the guard.
    if (building_) return;
    const auto name = trimmedName();
    nameWarning_->setText(QStringLiteral("A project named \u201C") + QString::fromStdString(name) +
                          QStringLiteral("\u201D already exists. Names must be unique."));
    // The label's parent is the whole row, so the triangle goes with the text.
    nameWarning_->parentWidget()->setVisible(nameInUse());
    const auto problem = nameProblem();
    nameRule_->setText(problem ? QString::fromStdString(*problem) : QString());
    nameRule_->parentWidget()->setVisible(problem.has_value());

    elideLocation();
    auto palette = location_->palette();
    palette.setColor(QPalette::WindowText, textShade(this, parentDirectory_ ? secondary : tertiary));
    location_->setPalette(palette);
    folderWarning_->parentWidget()->setVisible(targetFolderExists());

    databaseRows_->setVisible(provision_->isChecked());
    // An exclusive group ignores a request to uncheck its checked button; the old one goes off
    // when the new one is checked. That check sends idToggled and so runs a nested refresh(),
    // which finds the selected type unchanged and the buttons right, and stops there.
    for (std::size_t i = 0; i < fluentDatabaseTypes.size(); ++i)
        engineButtons_[i]->setChecked(fluentDatabaseTypes[i] == selectedType_);
    // Without a service view model nothing can be installed, so the services are shown as present.
    // run() likewise skips the installs then.
    const bool engineInstalled = !engines_ || engines_->isInstalled(selectedType_);
    showServiceStatus(engineStatus_, selectedType_, engineInstalled);
    showServiceStatus(redisStatus_, QMDatabaseType::redis, !engines_ || engines_->isInstalled(QMDatabaseType::redis));
    // Exactly one of the two lines shows: the state of the service when Redis is ticked, or what
    // it is good for when it is not.
    redisStatus_.row->setVisible(redis_->isChecked());
    redisCaption_->setVisible(!redis_->isChecked());

    domainRows_->setVisible(domain_->isChecked());
    // Shows the hostname that create() will store, since both take it from domainHostname().
    address_->setText((ssl_->isChecked() ? QStringLiteral("https://") : QStringLiteral("http://")) +
                      QString::fromStdString(domainHostname()));
    const auto owner = domainOwner();
    domainWarning_->setText(owner ? QString::fromStdString(domainTakenText(domainHostname(), *owner)) : QString());
    domainWarning_->parentWidget()->setVisible(owner.has_value());
    const bool routing = appVM_ && appVM_->testRoutingEnabled();
    note_->setText(domainSetupNote(routing, ssl_->isChecked()));
    noteIcon_->setPixmap(routing ? qm::symbols::pixmap(QStringLiteral("info.circle"), textShade(this, secondary), 12,
                                                       devicePixelRatioF())
                                 : qm::symbols::pixmap(QStringLiteral("lock.shield"), warningColor, 12,
                                                       devicePixelRatioF()));
    gitCaption_->setVisible(git_->isChecked());
    errorPagesCaption_->setVisible(errorPages_->isChecked());

    statusRow_->setVisible(status_.has_value());
    statusText_->setText(status_ ? QString::fromStdString(*status_) : QString());
    errorText_->parentWidget()->setVisible(error_.has_value());
    errorText_->setText(error_ ? QString::fromStdString(*error_) : QString());
    // Follows creating_ through canCreate(), so the button is off for as long as a run is under
    // way.
    create_->setEnabled(canCreate());
    create_->setText(creating_ ? QStringLiteral("Creating\u2026") : QStringLiteral("Create Project"));
    // The sheet is as tall as what it shows now.
    layout()->activate();
}

// The path on one line, cut at its head when it is too long for the row.
void QMNewProjectSheet::elideLocation() {
    const auto path = resolvedPath();
    location_->setToolTip(parentDirectory_ ? qm::outside::rich(path) : QString());
    // Before the first layout the width may be 0, and 220 is assumed. A real width counts from 60
    // up: 300 stays 300, while 45 is treated as 60 so that some of the path remains.
    const int room = std::max(60, location_->width() > 0 ? location_->width() : 220);
    location_->setText(location_->fontMetrics().elidedText(path, Qt::ElideLeft, room));
}

bool QMNewProjectSheet::eventFilter(QObject* watched, QEvent* event) {
    // Setting the text here does not start another resize, because the label's width does not
    // depend on its text. The event is passed on and not consumed, so the label still handles it.
    if (watched == location_ && event->type() == QEvent::Resize) elideLocation();
    return QDialog::eventFilter(watched, event);
}

void QMNewProjectSheet::setStatus(std::optional<std::string> text) {
    // An unchanged text causes neither a redraw nor a signal, so a caller that changed other
    // fields must call refresh() itself. The signal goes out after the redraw, when the labels
    // already show the new text.
    if (status_ == text) return;
    status_ = std::move(text);
    refresh();
    Q_EMIT statusMessageChanged();
}

void QMNewProjectSheet::finish(std::optional<std::string> error) {
    // Ends a run in the sheet: the button works again, and the error, if there is one, takes the
    // place of the status line.
    creating_ = false;
    error_ = std::move(error);
    setStatus(std::nullopt);
    // Needed although setStatus() refreshes: that call returns early when the status was already
    // empty, and the error and the button would then stay as they were.
    refresh();
}

void QMNewProjectSheet::showRun(bool creating, std::optional<std::string> status, std::optional<std::string> error) {
    // Puts the sheet into a given stage of a run without starting one. Both fields are set before
    // setStatus(), so its redraw and signal already go with the new state.
    creating_ = creating;
    error_ = std::move(error);
    setStatus(std::move(status));
    refresh();
}

void QMNewProjectSheet::report(const QPointer<QMNewProjectSheet>& sheet, std::optional<std::string> status) {
    // Does nothing once the sheet is gone, so the steps of a run can report without checking
    // first.
    if (sheet) sheet->setStatus(std::move(status));
}

// MARK: - The folder panel

QWidget* QMNewProjectSheet::chooseDirectory() {
    auto* panel = new QFileDialog(this);
    panel->setObjectName(QStringLiteral("chooseLocationPanel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // Set before the other properties, as Qt asks for its dialog options. It keeps the panel a Qt
    // widget on every platform.
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    panel->setWindowTitle(QStringLiteral("Choose a location for the new project"));
    panel->setWindowModality(Qt::WindowModal);
    if (parentDirectory_) {
        std::error_code error;
        // If the folder has gone since it was chosen, the panel opens at Qt's own default place.
        if (fs::exists(fs::symlink_status(*parentDirectory_, error)))
            panel->setDirectory(QString::fromStdString(parentDirectory_->string()));
    }
    connect(panel, &QFileDialog::fileSelected, this, [this](const QString& chosen) {
        if (chosen.isEmpty()) return;
        fs::path folder(chosen.toStdString());
        // Remembered as soon as a folder is picked, not when a project is created, so cancelling
        // the sheet keeps it. The constructor reads this key the next time.
        settings_.set(QMPreferenceStore::Value(folder.string()), lastProjectDirectoryKey);
        setParentDirectory(folder);
    });
    panel->open();
    return panel;
}

// MARK: - Creating

void QMNewProjectSheet::create() {
    // Asked again because the disk may have changed since the button was last enabled. It also
    // makes the dereference of parentDirectory_ below valid, as canCreate() is false without a
    // folder.
    if (!canCreate() || !appVM_) return;
    Choices choices;
    choices.name = trimmedName();
    choices.parentDirectory = *parentDirectory_;
    if (provision_->isChecked()) choices.engine = selectedType_;
    choices.redis = redis_->isChecked();
    choices.domain = domain_->isChecked();
    choices.ssl = ssl_->isChecked();
    choices.git = git_->isChecked();
    choices.errorPages = errorPages_->isChecked();
    choices.hostname = domainHostname();
    choices.port = defaultPort();
    // Set before the refresh() below, which turns the button off; from here canCreate() refuses a
    // second run until finish() clears the flag. The old error and status go at the same time, so
    // the new run starts with clean lines.
    creating_ = true;
    error_.reset();
    status_.reset();
    refresh();
    // The run is nobody's to cancel: it finishes when the sheet has closed.
    QMTask::spawn(run(QPointer<QMNewProjectSheet>(this), appVM_, engines_, std::move(choices))).detach();
}

// The whole creation, from checks through installs to the project itself. The parameters are taken
// by value because the coroutine outlives the call in create(), and each QPointer turns null when
// its object is deleted. Failures arrive in two ways, as text from installService() or as an
// exception from the other steps, and both end up in failure.
qm::async<void> QMNewProjectSheet::run(QPointer<QMNewProjectSheet> sheet, QPointer<QMAppViewModel> appVM,
                                       QPointer<QMServiceViewModel> engines, Choices choices) {
    std::optional<std::string> failure;
    bool created = false;
    try {
        // What the steps would refuse is refused before anything is made.
        if (!QMProjectScaffold::isUsableName(choices.name)) throw QMScaffoldError::invalidName(choices.name);
        if (choices.domain && !QMDomainService::isValidHostname(choices.hostname))
            throw QMDomainError::invalidHostname(choices.hostname);
        if (!appVM) co_return;
        // Looks at the projects as they stand when the run starts, whatever the sheet showed last.
        // The exception lands in the catch block below and becomes the message in the sheet.
        if (choices.domain)
            if (const auto* owner = appVM->projectWithDomain(choices.hostname, std::nullopt))
                throw std::runtime_error(domainTakenText(choices.hostname, owner->name));
        appVM->requireOwnerForChanges();
        // Only the standard projects folder is made on demand. A folder the user picked is left to
        // the scaffold as it is.
        if (choices.parentDirectory == QMProjectsFolder::url()) QMProjectsFolder::ensureExists();

        // Services come before the project, so a failed download leaves no half-made project
        // behind. SQLite has no server to install.
        if (choices.engine && *choices.engine != QMDatabaseType::sqlite && engines &&
            !engines->isInstalled(*choices.engine))
            failure = co_await installService(sheet, engines, *choices.engine);
        // A failed engine install skips Redis here and the project below, and its text is the one
        // shown.
        if (!failure && choices.redis && engines && !engines->isInstalled(QMDatabaseType::redis))
            failure = co_await installService(sheet, engines, QMDatabaseType::redis);
        if (!failure) {
            // The installs above may have suspended for long, so the view model is tested again
            // before use.
            if (!appVM) co_return;
            if (appVM->daemon())
                co_await createThroughOwner(sheet, appVM, choices);
            else
                co_await createHere(sheet, appVM, choices);
            // Reached only when neither path threw, so a failure partway never closes the sheet as
            // a success.
            created = true;
        }
    } catch (...) {
        auto error = std::current_exception();
        // Cancellation is not an error to show to the user; it is passed on unchanged to whoever
        // awaits the task.
        if (qm::gui::isCancellation(error)) throw;
        failure = qm::errorDescription(error);
    }
    if (!sheet) co_return;
    // accept() closes the sheet, but Qt deletes a WA_DeleteOnClose widget later from the event
    // loop, so finish() can still use it. After a failure the sheet stays open with its entries
    // and the error text.
    if (created && !failure) sheet->accept();
    sheet->finish(failure);
}

// Returns the text of a failure, or nothing when the run may go on. The text goes back to run(),
// which stops before the project is made.
qm::async<std::optional<std::string>> QMNewProjectSheet::installService(QPointer<QMNewProjectSheet> sheet,
                                                                        QPointer<QMServiceViewModel> engines,
                                                                        QMDatabaseType type) {
    if (!engines) co_return std::nullopt;
    std::optional<QMServiceDefinition> definition;
    for (const auto& entry : engines->availableServices())
        if (entry.type == type) {
            // A copy, since the list may be replaced while the install below is suspended and a
            // reference into it would dangle.
            definition = entry;
            break;
        }
    if (!definition) co_return "No download available for " + display(type) + ".";
    report(sheet, "Installing " + display(type) + "\u2026");
    const auto id = definition->id;
    co_await engines->install(*definition);
    if (!engines) co_return std::nullopt;
    // install() leaves its failure in errors() under the service's id, so it has to be looked up
    // once the wait is over.
    if (auto it = engines->errors().find(id); it != engines->errors().end()) {
        report(sheet, std::nullopt);
        co_return "Failed to install " + display(type) + ": " + it->second;
    }
    co_return std::nullopt;
}

// choices is a reference into run()'s frame. That holds because run() awaits this coroutine and so
// keeps the frame alive until it returns.
qm::async<void> QMNewProjectSheet::createThroughOwner(QPointer<QMNewProjectSheet> sheet, QPointer<QMAppViewModel> appVM,
                                                      const Choices& choices) {
    report(sheet, "Creating project\u2026");
    auto options = scaffoldOptions(choices.name, choices.parentDirectory, choices.engine, choices.port, choices.git,
                                   choices.errorPages);
    // The daemon makes the project and returns it. The later steps work on this returned value,
    // not on the selection in the app.
    auto project = co_await appVM->daemonCreateProject(std::move(options));
    if (!appVM) co_return;
    if (choices.engine) {
        report(sheet, "Provisioning " + display(*choices.engine) + "\u2026");
        auto provisioned = co_await appVM->daemonProvisionDatabase(*choices.engine, false, project, std::nullopt,
                                                                   std::nullopt);
        // Each provisioning call returns the project in its new state. Keeping the old copy would
        // hand Redis and the domain a project without the link just made.
        project = std::move(provisioned);
        if (!appVM) co_return;
    }
    if (choices.redis) {
        report(sheet, "Starting Redis\u2026");
        auto provisioned = co_await appVM->daemonProvisionDatabase(QMDatabaseType::redis, true, project, std::nullopt,
                                                                   std::nullopt);
        project = std::move(provisioned);
        if (!appVM) co_return;
    }
    if (choices.domain) {
        report(sheet, "Configuring domain\u2026");
        QMDomain domain;
        domain.id = QMUUID::random();
        domain.hostname = choices.hostname;
        // Taken from the project that came back, not from choices.port, so the domain points to
        // the port the project really has.
        domain.targetPort = project.port;
        domain.sslEnabled = choices.ssl;
        co_await appVM->addDomain(domain, project);
    }
}

qm::async<void> QMNewProjectSheet::createHere(QPointer<QMNewProjectSheet> sheet, QPointer<QMAppViewModel> appVM,
                                              const Choices& choices) {
    report(sheet, "Creating project\u2026");
    auto options = scaffoldOptions(choices.name, choices.parentDirectory, choices.engine, choices.port, choices.git,
                                   choices.errorPages);
    fs::path folder;
    // The task is made first and then awaited in one of two ways: on the kit's executor when the
    // app has one, or directly in this coroutine.
    auto making = makeFolder(std::move(options));
    if (auto kit = appVM->kitExecutor())
        folder = co_await qm::gui::awaitOn(*kit, std::move(making));
    else
        folder = co_await std::move(making);
    if (!appVM) co_return;
    // The new project's id is read from the selection right after this call, so addProject() must
    // leave it selected. A co_await between the two would let the selection change and link the
    // databases to another project.
    appVM->addProject(folder);
    // The project this run added, by id: the selection may move on meanwhile.
    const auto id = appVM->selectedProjectID();
    auto* databases = appVM->databaseViewModel();

    // Stores a database record, links it to the project and then provisions it. The lambda
    // captures nothing and takes everything by value, so its coroutine frame holds all it needs.
    // It returns false when the project is no longer in the list.
    auto provisionLinked = [](QPointer<QMAppViewModel> appVM, QMDatabaseViewModel* databases, QMDatabase record,
                              std::optional<QMUUID> id, bool isRedis) -> qm::async<bool> {
        appVM->addDatabase(record);
        auto project = storedProject(*appVM, id);
        if (!project) co_return false;
        (isRedis ? project->redisID : project->databaseID) = record.id;
        // Saves the link before provisioning, so provision() gets a project that already refers to
        // the record.
        appVM->updateProject(*project);
        if (!databases) throw QMDaemonUnsupported("In-process provisioning");
        // Read again after the update, so that provision() receives the project as the app now
        // holds it.
        auto current = storedProject(*appVM, id);
        if (!current) co_return false;
        co_await databases->provision(record, *current, appVM.data());
        co_return true;
    };

    if (choices.engine) {
        const auto type = *choices.engine;
        QMDatabase record(QMUUID::random(), appVM->uniqueDatabaseName(choices.name, type), type, std::nullopt,
                          QMDatabaseStatus::stopped, "127.0.0.1");
        // Only the two server engines get a user name; a SQLite record goes without one.
        if (type == QMDatabaseType::postgresql || type == QMDatabaseType::mysql) record.username = "quillmere";
        // The database inside the server gets the same name as the record, which
        // uniqueDatabaseName() worked out above.
        record.databaseName = record.name;
        report(sheet, "Provisioning " + display(type) + "\u2026");
        auto provisioning = provisionLinked(appVM, databases, std::move(record), id, false);
        co_await std::move(provisioning);
        if (!appVM) co_return;
    }
    if (choices.redis) {
        // The name comes from the project's: "My App" gives "my_app_redis".
        QMDatabase record(QMUUID::random(), lowercasedUnderscored(choices.name) + "_redis", QMDatabaseType::redis,
                          std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1");
        report(sheet, "Starting Redis\u2026");
        auto provisioning = provisionLinked(appVM, databases, std::move(record), id, true);
        co_await std::move(provisioning);
        if (!appVM) co_return;
    }
    if (choices.domain) {
        report(sheet, "Configuring domain\u2026");
        // Fetched anew by id, because provisioning has since stored the database links. Saving a
        // copy taken before that would wipe them out.
        if (auto project = storedProject(*appVM, id)) {
            QMDomain domain;
            domain.id = QMUUID::random();
            domain.hostname = choices.hostname;
            domain.targetPort = project->port;
            domain.sslEnabled = choices.ssl;
            project->domain = domain;
            appVM->updateProject(*project);
            // The domain is saved before routing is turned on, so it is already part of the
            // project while the administrator prompt is open. With routing already on, no prompt
            // is needed.
            if (!appVM->testRoutingEnabled()) {
                report(sheet, std::string("Enabling .test routing (admin required)\u2026"));
                co_await appVM->enableTestRouting();
            }
        }
    }
}
