/*
 * Shows the form for a new database and carries out its creation. Each change to the form, to the
 * stored databases or to the progress of an add goes through update(), which derives the visible
 * rows, the texts and the enabled buttons from the current state. add() marks the sheet as busy
 * and starts performAdd(), a detached coroutine that installs the engine if needed, provisions
 * through the daemon or the view model, and reports back through finish(). That coroutine can
 * outlive the sheet, so it holds the sheet by QPointer and tests it before use. An error leaves
 * the sheet open with its text; success closes it.
 */
#include "Views/Databases/QMNewDatabaseSheet.hpp"
#include "Views/Widgets/QMWholeLineEdit.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Async/QMFailureText.hpp"
#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>

namespace {

// The combo box is filled in this order and type() uses its index to look up the entry here, so
// this one array sets both the order shown and the meaning of each index.
constexpr std::array<QMDatabaseType, 4> kTypes{QMDatabaseType::postgresql, QMDatabaseType::mysql,
                                               QMDatabaseType::sqlite, QMDatabaseType::redis};

std::string displayName(QMDatabaseType type) { return std::string(qm::displayName(type)); }

// The text in the colour, behind the warning symbol.
void makeWarning(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.88);
    label->setFont(font);
}

}  // namespace

// What provisioning needs, read from the fields when it starts.
struct QMNewDatabaseSheet::Request {
    // The derived name when linking, otherwise the cleaned form of the typed one.
    std::string name;
    // Set only while the link box is checked; performAdd() chooses between the linked and the
    // standalone route by it.
    std::optional<QMProject> linking;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

QMNewDatabaseSheet::QMNewDatabaseSheet(QMAppViewModel& appVM, std::optional<QMProject> project, bool linksToProject,
                                       QWidget* parent)
    : QDialog(parent), appVM_(appVM), project_(std::move(project)) {
    setObjectName(QStringLiteral("newDatabaseSheet"));
    setWindowTitle(QStringLiteral("New Database"));
    setFixedWidth(360);
    build();
    // The checkbox exists only when a project was given. Setting it to the state it already has
    // emits no signal, so the update() below is needed for the first layout in any case.
    if (link_) link_->setChecked(project_ && linksToProject);
    update();
    // The duplicate check and the derived name both depend on the stored databases, so a change
    // made elsewhere while the sheet is open must refresh them.
    connect(&appVM_, &QMAppViewModel::databasesChanged, this, &QMNewDatabaseSheet::update);
}

QMNewDatabaseSheet* QMNewDatabaseSheet::present(QWidget* parent, QMAppViewModel& appVM,
                                                std::optional<QMProject> project, bool linksToProject) {
    auto* sheet = new QMNewDatabaseSheet(appVM, std::move(project), linksToProject, parent);
    // The sheet deletes itself once closed, and open() returns at once, so callers should hold the
    // returned pointer in a QPointer.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    sheet->open();
    return sheet;
}

// ---- Derived values

std::string QMNewDatabaseSheet::standaloneName(const std::string& typed, QMDatabaseType type) {
    // An empty field falls back to the engine's display name, so the name is never empty on that
    // account; the fallback goes through the same cleaning as typed text.
    const QString source = typed.empty() ? QString::fromStdString(displayName(type)) : QString::fromStdString(typed);
    // One "_" per character (not per byte) outside a-z and 0-9.
    std::string name;
    for (const QChar c : source.toLower()) {
        // A character outside the basic plane, such as an emoji, is two QChars. Its high half has
        // already given the one "_", so the low half is skipped.
        if (c.isLowSurrogate()) continue;
        const char16_t u = c.unicode();
        // "My App-2" becomes "my_app_2", and an accented letter becomes "_" as well, since only
        // plain ASCII letters and digits are kept.
        name.push_back((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ? static_cast<char>(u) : '_');
    }
    return name;
}

// A combo box without a selection reports index -1; it is raised to 0, the first entry of kTypes,
// to keep the lookup in range.
QMDatabaseType QMNewDatabaseSheet::type() const { return kTypes[static_cast<std::size_t>(std::max(0, type_->currentIndex()))]; }

bool QMNewDatabaseSheet::linksToProject() const { return project_ && link_ && link_->isChecked(); }

std::string QMNewDatabaseSheet::standaloneDBName() const { return standaloneName(name_->text().toStdString(), type()); }

std::string QMNewDatabaseSheet::linkedDBName() const {
    if (!project_) return standaloneDBName();
    // For a project named shop the base is "shop", or "shop_redis" for Redis, so that its two
    // stores don't ask for the same name. uniqueDatabaseName() then settles the final name.
    const std::string base = project_->name + (type() == QMDatabaseType::redis ? "_redis" : "");
    return appVM_.uniqueDatabaseName(base, type());
}

bool QMNewDatabaseSheet::supportsCredentials() const {
    return type() == QMDatabaseType::postgresql || type() == QMDatabaseType::mysql;
}

std::optional<std::string> QMNewDatabaseSheet::resolvedUsername() const {
    // The username row is hidden for the other engines but keeps its text, so a name typed before
    // the type was switched must not reach the request.
    if (!supportsCredentials()) return std::nullopt;
    const auto typed = username_->text().toStdString();
    return typed.empty() ? std::string(defaultUsername) : typed;
}

std::optional<std::string> QMNewDatabaseSheet::resolvedPassword() const {
    // An empty password is passed on as no password at all rather than as an empty string.
    if (!supportsCredentials() || password_->text().isEmpty()) return std::nullopt;
    return password_->text().toStdString();
}

bool QMNewDatabaseSheet::pendingDBExists() const {
    // A linked database gets its name from uniqueDatabaseName(), so the typed name is not checked
    // then. Redis is not checked by name either.
    if (linksToProject() || type() == QMDatabaseType::redis) return false;
    return appVM_.databaseExists(standaloneDBName(), type());
}

// Copies the form into plain values, so that performAdd() can go on working with them after the
// sheet is gone.
QMNewDatabaseSheet::Request QMNewDatabaseSheet::request() const {
    Request r;
    r.name = linksToProject() ? linkedDBName() : standaloneDBName();
    if (linksToProject()) r.linking = project_;
    r.username = resolvedUsername();
    r.password = resolvedPassword();
    return r;
}

// ---- Layout

void QMNewDatabaseSheet::build() {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("New Database"), this);
    title->setObjectName(QStringLiteral("newDatabaseTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);

    form_ = new QFormLayout;
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    type_ = new QComboBox(this);
    type_->setObjectName(QStringLiteral("databaseType"));
    for (auto type : kTypes) type_->addItem(QString::fromStdString(displayName(type)));
    // Connected after the items are added: the first addItem() moves the index from -1 to 0 and
    // would otherwise call update() while most of the widgets it sets are still null.
    connect(type_, &QComboBox::currentIndexChanged, this, &QMNewDatabaseSheet::update);
    form_->addRow(QStringLiteral("Type"), type_);
    if (project_) {
        link_ = new QCheckBox(QStringLiteral("Link to ") + qm::outside::menuText(project_->name), this);
        link_->setObjectName(QStringLiteral("linkToProject"));
        connect(link_, &QCheckBox::toggled, this, &QMNewDatabaseSheet::update);
        form_->addRow(link_);
    }
    // The derived name of a linked database…
    auto* derived = new QWidget(this);
    auto* derivedColumn = new QVBoxLayout(derived);
    derivedColumn->setContentsMargins(0, 0, 0, 0);
    derivedColumn->setSpacing(2);
    derivedName_ = qm::outside::label(derived);
    derivedName_->setObjectName(QStringLiteral("derivedName"));
    derivedName_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    qm::dbviews::makeSecondary(derivedName_, false, false);
    derivedCaption_ = new QLabel(QStringLiteral("Named after the project automatically."), derived);
    derivedCaption_->setObjectName(QStringLiteral("derivedNameCaption"));
    qm::dbviews::makeSecondary(derivedCaption_);
    derivedColumn->addWidget(derivedName_);
    derivedColumn->addWidget(derivedCaption_);
    // This row and the next share the label "Name", and update() shows one of the two by row
    // number, so they must stay adjacent and in this order.
    form_->addRow(QStringLiteral("Name"), derived);
    // …or the typed one of a database of its own.
    auto* typed = new QWidget(this);
    auto* typedColumn = new QVBoxLayout(typed);
    typedColumn->setContentsMargins(0, 0, 0, 0);
    typedColumn->setSpacing(2);
    name_ = new QLineEdit(typed);
    qm::widgets::holdWholeText(name_);
    name_->setObjectName(QStringLiteral("databaseNameField"));
    name_->setAccessibleName(QStringLiteral("Name"));
    connect(name_, &QLineEdit::textChanged, this, &QMNewDatabaseSheet::update);
    typedColumn->addWidget(name_);
    form_->addRow(QStringLiteral("Name"), typed);
    duplicate_ = qm::outside::label(this);
    duplicate_->setObjectName(QStringLiteral("duplicateWarning"));
    makeWarning(duplicate_, QColor(230, 126, 34));
    form_->addRow(duplicate_);
    username_ = new QLineEdit(this);
    qm::widgets::holdWholeText(username_);
    username_->setObjectName(QStringLiteral("usernameField"));
    username_->setPlaceholderText(QString::fromLatin1(defaultUsername));
    // No textChanged connection here or for the password: nothing update() shows depends on them,
    // and request() reads them when they are needed.
    form_->addRow(QStringLiteral("Username"), username_);
    password_ = new QLineEdit(this);
    qm::widgets::holdWholeText(password_);
    password_->setObjectName(QStringLiteral("passwordField"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(QStringLiteral("Optional"));
    form_->addRow(QStringLiteral("Password"), password_);
    error_ = qm::outside::label(this);
    error_->setObjectName(QStringLiteral("addError"));
    makeWarning(error_, QColor(215, 58, 73));
    form_->addRow(error_);
    column->addLayout(form_);

    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    // Push buttons in a dialog are auto-default, so Cancel would become the Enter button whenever
    // it had the focus. Add stays the default this way.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("addProgress"));
    // An equal minimum and maximum make Qt show a busy indicator without a percentage, as the work
    // reports no measurable progress.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(28, 8);
    buttons->addWidget(progress_);
    status_ = qm::outside::label(this);
    status_->setObjectName(QStringLiteral("addStatus"));
    qm::dbviews::makeSecondary(status_);
    buttons->addWidget(status_);
    add_ = new QPushButton(QStringLiteral("Add"), this);
    add_->setObjectName(QStringLiteral("add"));
    add_->setDefault(true);
    qm::dbviews::makeProminent(add_);
    connect(add_, &QPushButton::clicked, this, &QMNewDatabaseSheet::add);
    buttons->addWidget(add_);
    column->addLayout(buttons);
}

// Changes nothing but the widgets, so it can be called at any time after build(). Code that
// changes isAdding_, addStatus_ or addError_ has to call it afterwards, or the sheet keeps showing
// the old state.
void QMNewDatabaseSheet::update() {
    const bool linked = linksToProject();
    // Row 0 is the type. With a project the checkbox takes row 1, which puts the two name rows at
    // 2 and 3; without one they are at 1 and 2. A row inserted above them in build() shifts these
    // numbers.
    const int derivedRow = project_ ? 2 : 1;
    form_->setRowVisible(derivedRow, linked);
    form_->setRowVisible(derivedRow + 1, !linked);
    derivedName_->setText(QString::fromStdString(linkedDBName()));
    const bool exists = pendingDBExists();
    duplicate_->setText(QStringLiteral("\u26a0 A ") + QString::fromStdString(displayName(type())) +
                        QStringLiteral(" database named \u201c") + QString::fromStdString(standaloneDBName()) +
                        QStringLiteral("\u201d already exists."));
    // Rows found by their widget, as here, don't depend on the position in the form.
    form_->setRowVisible(duplicate_, exists);
    form_->setRowVisible(username_, supportsCredentials());
    form_->setRowVisible(password_, supportsCredentials());
    error_->setText(addError_ ? QStringLiteral("\u26a0 ") + QString::fromStdString(*addError_) : QString());
    form_->setRowVisible(error_, addError_.has_value());
    cancel_->setEnabled(!isAdding_);
    add_->setEnabled(!exists && !isAdding_);
    progress_->setVisible(isAdding_);
    status_->setText(addStatus_ ? QString::fromStdString(*addStatus_) : QString());
    status_->setVisible(isAdding_ && addStatus_.has_value());
    // Hidden rows take no space, so the height is fitted again after each change; the width is
    // fixed in the constructor.
    adjustSize();
}

// Cancel, Escape and the window's close button all arrive here. When it returns early the dialog
// is still visible, and Qt then ignores the close event too.
void QMNewDatabaseSheet::reject() {
    // An add under way finishes first: its outcome belongs to this sheet.
    if (isAdding_) return;
    QDialog::reject();
}

// ---- Adding

void QMNewDatabaseSheet::add() {
    // The disabled button normally prevents both cases, but the check here also covers a call that
    // doesn't come from the button.
    if (isAdding_ || pendingDBExists()) return;
    addError_.reset();
    // Set before the coroutine is started, so a second call to add() returns at once. Only
    // finish() clears it again.
    isAdding_ = true;
    update();
    auto work = performAdd(this, &appVM_, type());
    // Nobody waits for the detached task; its outcome comes back through finish(). The type is
    // passed by value as it was at this moment.
    QMTask::spawn(std::move(work)).detach();
}

// No error means success.
void QMNewDatabaseSheet::finish(std::optional<std::string> error) {
    addError_ = std::move(error);
    isAdding_ = false;
    addStatus_.reset();
    if (!addError_) {
        update();
        // A sheet made by present() is deleted once it closes, so nothing may touch it after
        // accept().
        accept();
        return;
    }
    update();
}

// Without an owner of the services: the record is stored and provisioned,
// and the project takes the link (with the connection variables) only once the
// database exists. A provisioning that fails takes the record back and throws
// its error, so no project is left pointing at a database that was never made.
qm::async<void> QMNewDatabaseSheet::provisionLinked(QMAppViewModel* appVM, QPointer<QMDatabaseViewModel> dbVM,
                                                    QMDatabase record, QMProject project) {
    // The view model can go away during the wait below, so the code after it uses this guarded
    // pointer and not appVM.
    QPointer<QMAppViewModel> state(appVM);
    appVM->addDatabase(record);
    // The project as it is now, if it is still there.
    for (const auto& stored : appVM->projects())
        if (stored.id == project.id) project = stored;
    // Redis and the main database have separate links in a project, so setting one leaves the
    // other as it was. Only the local copy changes here; it is handed to provision() with the
    // record.
    if (record.type == QMDatabaseType::redis)
        project.redisID = record.id;
    else
        project.databaseID = record.id;
    std::optional<std::string> failure;
    try {
        auto provisioning = dbVM->provision(record, project, appVM);
        co_await std::move(provisioning);
    } catch (...) {
        // A cancellation is passed on as it is and does not become failure text.
        if (qm::gui::isCancellation(std::current_exception())) throw;
        failure = qm::gui::failureText(std::current_exception());
    }
    // Without the application state there is no record left to look at or take back.
    if (!state) co_return;
    // provision() can also return normally and leave the failure in the record, so the stored
    // status is checked as well. A failure already caught keeps its own text.
    if (!failure)
        for (const auto& stored : state->databases())
            if (stored.id == record.id && stored.status == QMDatabaseStatus::error)
                failure = stored.errorMessage.value_or("The database couldn\u2019t be created.");
    if (!failure) co_return;
    // The record goes before the throw; performAdd() catches the error and shows its text in the
    // sheet.
    state->forgetDatabases({record.id});
    throw std::runtime_error(*failure);
}

qm::async<void> QMNewDatabaseSheet::performAdd(QPointer<QMNewDatabaseSheet> self, QMAppViewModel* appVM,
                                               QMDatabaseType type) {
    const std::string engine = displayName(type);
    // Does nothing once the sheet is gone, so the work can carry on without it.
    auto setStatus = [&](std::optional<std::string> status) {
        if (!self) return;
        self->addStatus_ = std::move(status);
        self->update();
    };
    // Only reports the error; it does not end the coroutine, so each use is followed by co_return.
    auto fail = [&](std::string text) {
        if (self) self->finish(std::move(text));
    };
    QPointer<QMDatabaseViewModel> dbVM = appVM->databaseViewModel();
    // Read now, and again when provisioning starts if the sheet is still there.
    Request request = self->request();

    // SQLite works on a file without a server, so there is no engine to look for or install.
    if (type != QMDatabaseType::sqlite) {
        // Without a database view model nothing can be asked, and the engine is taken as
        // installed. The daemon route can still go on; the local one stops further down with its
        // own error.
        bool installed = true;
        if (dbVM) {
            auto asking = dbVM->isInstalled(type);
            installed = co_await std::move(asking);
        }
        if (!installed) {
            QPointer<QMServiceViewModel> engines = appVM->serviceViewModel();
            std::optional<QMServiceDefinition> entry;
            if (engines)
                for (const auto& service : engines->availableServices())
                    if (service.type == type) {
                        // Copied out of the list, as the entry is still needed after the wait for
                        // the installation, when the list may have changed.
                        entry = service;
                        break;
                    }
            if (!entry) {
                fail(engine + " isn\u2019t installed. Install it from Services in the sidebar.");
                co_return;
            }
            setStatus("Installing " + engine + "\u2026");
            auto installing = engines->install(*entry);
            co_await std::move(installing);
            // The engines' view model is tested again because it may have gone during the wait. A
            // failed installation is read from its errors, which are kept by service id, so it is
            // looked up under the id that was just installed.
            if (engines) {
                const auto& errors = engines->errors();
                if (auto it = errors.find(entry->id); it != errors.end()) {
                    fail("Failed to install " + engine + ": " + it->second);
                    co_return;
                }
            }
        }
    }

    setStatus(std::string("Provisioning\u2026"));
    if (self) request = self->request();
    try {
        if (appVM->daemon()) {
            // The owner of the services (the daemon, or the kit's services run
            // in this process) makes the database, and for a project links it
            // only once it exists.
            if (request.linking) {
                // The derived name is not passed on this route: the call gets the project, the
                // type and a flag that is true for Redis.
                auto provisioning = appVM->daemonProvisionDatabase(type, type == QMDatabaseType::redis,
                                                                   *request.linking, request.username, request.password);
                co_await std::move(provisioning);
            } else {
                // A standalone database is created under the name from the request, since there is
                // no project to derive one from.
                auto creating = appVM->daemonCreateDatabase(request.name, type, std::nullopt, request.username,
                                                            request.password);
                co_await std::move(creating);
            }
        } else {
            // Only the local route needs this view model. The throw lands in the catch below and
            // is shown like any other failure.
            if (!dbVM) throw std::runtime_error("Databases can\u2019t be created here right now.");
            // The record starts as stopped with a fresh random id. Its last value repeats the
            // name, except for Redis, which gets none.
            QMDatabase record(QMUUID::random(), request.name, type, std::nullopt, QMDatabaseStatus::stopped,
                              "127.0.0.1", request.username, request.password,
                              type == QMDatabaseType::redis ? std::nullopt : std::optional<std::string>(request.name));
            if (!request.linking) {
                auto provisioning = dbVM->provisionStandalone(record, appVM);
                co_await std::move(provisioning);
            } else {
                auto linking = provisionLinked(appVM, dbVM, record, *request.linking);
                co_await std::move(linking);
            }
        }
    } catch (...) {
        // Errors from the daemon calls, from provisionLinked() and from the throw above all end
        // here as text, and the sheet stays open so the developer can change the form and try
        // again.
        fail(qm::gui::failureText(std::current_exception()));
        co_return;
    }
    if (self) self->finish(std::nullopt);
}
