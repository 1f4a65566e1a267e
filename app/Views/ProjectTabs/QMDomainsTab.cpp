/*
 * Shows a project's routing state and custom domain in sections that rebuild() creates from
 * scratch out of project_ and the application state. Adding a domain goes through a separate
 * sheet, built on first use and kept, whose changeable parts refreshSheet() updates. Both actions
 * run as asynchronous tasks on the application state; the tab doesn't edit its own record but
 * waits for projectsChanged to bring the new one. Failures return through domainErrorReport() to
 * setDomainError(), which owns the single alert box.
 */
#include "Views/ProjectTabs/QMDomainsTab.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Core/QMUUID.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Network/QMDomainService.hpp"
#include "Services/Network/QMLoopbackAlias.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Common/QMCATrustRow.hpp"
#include "Views/Widgets/QMFormRows.hpp"
#include "Views/Binding/QMStateAction.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QProgressBar>
#include <QCheckBox>
#include <QDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Converts by data and length, so the constant needs no terminating zero.
QString loopback() { return QString::fromUtf8(QMLoopbackAlias::address.data(), QMLoopbackAlias::address.size()); }

// Draws the symbol at the parent's device pixel ratio, which keeps it sharp on scaled displays.
QLabel* iconLabel(const QString& symbol, const QColor& tint, int size, QWidget* parent) {
    auto* icon = new QLabel(parent);
    icon->setPixmap(qm::symbols::pixmap(symbol, tint, size, parent->devicePixelRatioF()));
    return icon;
}

}  // namespace

// The server model is accepted but left unnamed, since nothing in the tab reads it. sections_ must
// exist before the rebuild() at the end, which fills it.
QMDomainsTab::QMDomainsTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel&, QWidget* parent)
    : QWidget(parent), project_(project), appVM_(appVM) {
    setObjectName(QStringLiteral("domainsTab"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget(scroll);
    sections_ = new QVBoxLayout(form);
    sections_->setContentsMargins(16, 12, 16, 12);
    sections_->setSpacing(12);
    // QScrollArea expects the widget's layout to be in place before this call, which is why
    // sections_ is created first.
    scroll->setWidget(form);
    outer->addWidget(scroll);

    errorAlert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Domain Error"), QString(), QMessageBox::Ok, this);
    errorAlert_->setObjectName(QStringLiteral("domainError"));
    errorAlert_->setWindowModality(Qt::WindowModal);
    // Closing the box clears the stored error, so domainError() doesn't go on reporting a message
    // the user has dismissed.
    connect(errorAlert_, &QMessageBox::finished, this, [this] { setDomainError(std::nullopt); });

    for (auto signal : {&QMAppViewModel::testRoutingEnabledChanged, &QMAppViewModel::testRoutingNeedsUpdateChanged,
                        &QMAppViewModel::httpPortStatusChanged, &QMAppViewModel::httpsPortStatusChanged,
                        &QMAppViewModel::testRoutingFailureChanged})
        connect(&appVM_, signal, this, [this] {
            // Both are needed: the routing state appears in the summary section and also decides
            // the note and icon in the sheet, which rebuild() doesn't touch.
            rebuild();
            refreshSheet();
        });
    // The record as the application state holds it now (an add or a removal
    // shows at once, before the detail view hands in the new record).
    connect(&appVM_, &QMAppViewModel::projectsChanged, this, [this] {
        const auto& projects = appVM_.projects();
        auto found = std::find_if(projects.begin(), projects.end(), [&](const QMProject& p) { return p.id == project_.id; });
        // The comparison avoids a rebuild when some other project changed. If this project is no
        // longer in the list, the tab keeps its last copy.
        if (found != projects.end() && *found != project_) setProject(*found);
        // Runs even when this project is unchanged, because another project may just have taken or
        // released the host name typed in the sheet.
        refreshSheet();
    });
    rebuild();
}

void QMDomainsTab::setProject(const QMProject& project) {
    // The tab works on its own copy, so a change to the caller's record shows only after another
    // call.
    project_ = project;
    rebuild();
}

bool QMDomainsTab::routingNeedsAttention() const {
    // The same answer colours the dot in the summary and decides whether the button to the Routing
    // page appears.
    return !appVM_.testRoutingEnabled() || appVM_.httpPortStatus().isInUse() || appVM_.httpsPortStatus().isInUse();
}

QString QMDomainsTab::routingSummaryText() const {
    // The order sets the priority. With routing off and the HTTPS port taken, the text names the
    // port conflict and not "Disabled"; routing that is on but outdated reads "Needs updating".
    if (appVM_.httpPortStatus().isInUse() || appVM_.httpsPortStatus().isInUse())
        return QStringLiteral("Another app holds the proxy ports");
    if (appVM_.testRoutingNeedsUpdate()) return QStringLiteral("Needs updating");
    if (appVM_.testRoutingEnabled()) return QStringLiteral("Enabled");
    return QStringLiteral("Disabled");
}

QString QMDomainsTab::domainSetupNote() const {
    if (appVM_.testRoutingEnabled()) {
        // sslEnabled_ is the choice made in the sheet, not the setting of a domain the project
        // already has.
        return sslEnabled_ ? QStringLiteral("The first HTTPS domain asks once for certificate store approval to trust "
                                            "Quillmere's local certificate.")
                           : QStringLiteral("Reachable via Quillmere's local .test proxy.");
    }
    QString note = QStringLiteral("Heads up: Quillmere will ask for your administrator password once to set up .test "
                                  "routing. Other local servers on 127.0.0.1 (e.g. Laravel Herd) keep working "
                                  "alongside.");
    // The leading space matters, as this sentence is appended directly to the one before.
    if (sslEnabled_) note += QStringLiteral(" HTTPS also asks once for certificate store approval to trust Quillmere's local certificate.");
    return note;
}

bool QMDomainsTab::hostnameInUse() const {
    // An empty field counts as not in use, so no warning about a duplicate appears while the user
    // clears the name to type another.
    if (newHostname_.empty()) return false;
    return appVM_.domainHostnameInUse(newHostname_, project_.id);
}

void QMDomainsTab::setDomainError(std::optional<std::string> error) {
    // Stored before the box is touched, so domainError() already agrees with what the box shows.
    domainError_ = std::move(error);
    if (domainError_) {
        errorAlert_->setText(QStringLiteral("Domain Error"));
        errorAlert_->setInformativeText(qm::outside::rich(*domainError_));
        // open() returns at once and doesn't block. If a second error arrives while the box is up,
        // only its text changes.
        if (!errorAlert_->isVisible()) errorAlert_->open();
    } else if (errorAlert_->isVisible()) {
        errorAlert_->hide();
    }
}

// ---- Layout

void QMDomainsTab::rebuild() {
    // Without this, each call would add another set of sections below the old ones. No member
    // points into the sections, so nothing outside them has to be reset when they are replaced.
    qm::formRows::clear(sections_);
    const QColor secondary = qm::formRows::secondary(this);

    // Routing summary, a section without a header.
    auto* summary = new QGroupBox(this);
    summary->setObjectName(QStringLiteral("routingSummary"));
    auto* summaryRows = new QFormLayout(summary);
    // Read once, so that the dot's colour and the button below can't disagree within one rebuild.
    const bool attention = routingNeedsAttention();
    summaryRows->addRow(QStringLiteral(".test Routing"),
                        qm::formRows::dotText(attention ? qm::hostingStyle::orange() : qm::hostingStyle::green(),
                                              routingSummaryText(), secondary, QStringLiteral("routingState"), summary));
    if (attention) {
        auto* open = new QPushButton(QStringLiteral("Open Routing\u2026"), summary);
        open->setObjectName(QStringLiteral("openRouting"));
        qm::hostingStyle::makeProminent(open);
        connect(open, &QPushButton::clicked, this,
                [this] { appVM_.setSidebarSelection(QMSidebarSelection::routing()); });
        auto* line = new QHBoxLayout;
        line->addWidget(open);
        line->addStretch(1);
        summaryRows->addRow(line);
    }
    // Why switching the routing on failed, and what to do.
    if (const auto& failure = appVM_.testRoutingFailure(); failure && !appVM_.testRoutingEnabled()) {
        // Reached only while routing is off, so an earlier failure stops showing once routing is
        // on, even if its text is still stored.
        auto* why = qm::hostingStyle::label(QString::fromStdString(*failure), qm::hostingStyle::caption(font()),
                                            qm::hostingStyle::orange(), "routingFailure", summary);
        summaryRows->addRow(why);
    }
    sections_->addWidget(summary);

    // The custom domain.
    auto* custom = new QGroupBox(QStringLiteral("Custom Domain"), this);
    custom->setObjectName(QStringLiteral("customDomain"));
    auto* customRows = new QFormLayout(custom);
    // A project has at most one domain, so the section offers either adding or removing, never
    // both.
    if (!project_.domain) {
        auto* none = new QLabel(QStringLiteral("No custom domain configured"), custom);
        none->setObjectName(QStringLiteral("noDomain"));
        qm::hostingStyle::setTextColor(none, secondary);
        customRows->addRow(none);
        auto* add = new QPushButton(QStringLiteral("Add .test Domain"), custom);
        add->setObjectName(QStringLiteral("addDomain"));
        qm::hostingStyle::makeProminent(add);
        connect(add, &QPushButton::clicked, this, &QMDomainsTab::openAddDomainSheet);
        auto* line = new QHBoxLayout;
        line->addWidget(add);
        line->addStretch(1);
        customRows->addRow(line);
    } else {
        // This reference points into project_ and is good only while the rows are being built. The
        // button handlers therefore read project_ again instead of capturing it, since
        // setProject() may have replaced it by then.
        const QMDomain& domain = *project_.domain;
        const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        auto* hostname = qm::outside::label(QString::fromStdString(domain.hostname), custom);
        hostname->setObjectName(QStringLiteral("hostname"));
        hostname->setFont(mono);
        // Lets the user select and copy the name with the mouse or the keyboard.
        hostname->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        customRows->addRow(QStringLiteral("Hostname"), hostname);
        // Uses the port stored with the domain, not the project's current one: a domain saved with
        // 8080 shows "localhost:8080".
        auto* target = new QLabel(QStringLiteral("localhost:%1").arg(domain.targetPort), custom);
        target->setObjectName(QStringLiteral("target"));
        target->setFont(mono);
        qm::hostingStyle::setTextColor(target, secondary);
        customRows->addRow(QStringLiteral("Target"), target);
        auto* ssl = new QLabel(domain.sslEnabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled"), custom);
        ssl->setObjectName(QStringLiteral("ssl"));
        qm::hostingStyle::setTextColor(ssl, domain.sslEnabled ? qm::hostingStyle::green() : secondary);
        customRows->addRow(QStringLiteral("SSL"), ssl);
        if (domain.sslEnabled) {
            // Browsers accept the address once they trust the local authority.
            auto* trust = new QMCATrustRow(appVM_, custom);
            customRows->addRow(QStringLiteral("Certificate"), trust);
        }
        auto* remove = new QPushButton(QStringLiteral("Remove Domain"), custom);
        remove->setObjectName(QStringLiteral("removeDomain"));
        remove->setStyleSheet(QStringLiteral("QPushButton { color: rgb(215, 58, 50); }"));
        connect(remove, &QPushButton::clicked, this, &QMDomainsTab::removeDomain);
        auto* line = new QHBoxLayout;
        line->addWidget(remove);
        line->addStretch(1);
        customRows->addRow(line);
    }
    sections_->addWidget(custom);

    // How it works.
    auto* how = new QGroupBox(QStringLiteral("How It Works"), this);
    how->setObjectName(QStringLiteral("howItWorks"));
    auto* howColumn = new QVBoxLayout(how);
    howColumn->setSpacing(8);
    const QFont callout = qm::hostingStyle::callout(font());
    // The address in these texts comes from loopback(), so they follow the constant if it changes.
    // Each entry pairs a symbol name with its sentence.
    const std::pair<const char*, QString> lines[] = {
        {"network", QStringLiteral("Quillmere runs a local DNS server that resolves its .test domains to its own "
                                   "loopback address, ") +
                        loopback() + QStringLiteral(", and every other .test name to 127.0.0.1.")},
        {"arrow.triangle.branch",
         QStringLiteral("An nftables redirect maps ") + loopback() +
             QStringLiteral(":80/443 to Quillmere's proxy, which routes each request to the correct Vapor server port. "
                            "127.0.0.1 is left alone, so Laravel Herd or Valet keep serving their own sites. The "
                            "redirect is active only while Quillmere runs.")},
        {"lock.shield", QStringLiteral("SSL certificates are self-signed by a local CA trusted in your certificate store.")},
    };
    for (const auto& [symbol, text] : lines)
        howColumn->addWidget(qm::hostingStyle::symbolLabel(QString::fromUtf8(symbol), secondary, text, callout, secondary,
                                                           "howItWorksLine", how));
    sections_->addWidget(how);
    // Keeps the sections together at the top when the tab is taller than its content.
    sections_->addStretch(1);
}

// ---- The add-domain sheet

void QMDomainsTab::openAddDomainSheet() {
    // Each opening suggests a fresh name, so "MyApi" gives "myapi.test" and whatever was typed
    // last time is dropped. Only the case is changed; other characters stay and are checked when
    // the user confirms.
    newHostname_ = QString::fromStdString(project_.name).toLower().toStdString() + ".test";
    // The sheet is built once and reused, so after the first opening sheet_ stays set even while
    // the sheet is closed.
    if (!sheet_) buildSheet();
    hostnameField_->setText(QString::fromStdString(newHostname_));
    // Unlike the host name, the SSL choice carries over from the previous opening.
    sslSwitch_->setChecked(sslEnabled_);
    // Needed although the field and the switch have handlers: neither signal fires when the value
    // set equals the one already there, and the warning or the note may be out of date.
    refreshSheet();
    sheet_->open();
}

// Only creates and connects; openAddDomainSheet() fills in the values afterwards. refreshSheet()
// checks sheet_ alone, so setting the field's text or the switch in here, before the note and the
// button exist, would make it use null pointers.
void QMDomainsTab::buildSheet() {
    sheet_ = new QDialog(this);
    sheet_->setObjectName(QStringLiteral("addDomainSheet"));
    sheet_->setWindowTitle(QStringLiteral("Add .test Domain"));
    sheet_->setWindowModality(Qt::WindowModal);
    sheet_->setFixedWidth(400);
    auto* column = new QVBoxLayout(sheet_);
    column->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("Add .test Domain"), sheet_);
    title->setFont(qm::hostingStyle::headline(font()));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);

    auto* form = new QFormLayout;
    hostnameField_ = new QLineEdit(sheet_);
    hostnameField_->setObjectName(QStringLiteral("hostnameField"));
    // The name follows the field whatever changed it (typing, a paste, an
    // assistive tool setting its text).
    connect(hostnameField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        newHostname_ = text.toStdString();
        refreshSheet();
    });
    form->addRow(QStringLiteral("Hostname"), hostnameField_);
    sslSwitch_ = new QCheckBox(QStringLiteral("Enable SSL"), sheet_);
    sslSwitch_->setObjectName(QStringLiteral("enableSSL"));
    connect(sslSwitch_, &QCheckBox::toggled, this, [this](bool on) {
        // The note's wording depends on this choice, so it is stored before the refresh.
        sslEnabled_ = on;
        refreshSheet();
    });
    form->addRow(sslSwitch_);
    const QFont caption = qm::hostingStyle::caption(font());
    // The icon and the text share one container, so hiding it removes the whole warning at once.
    inUseWarning_ = new QWidget(sheet_);
    inUseWarning_->setObjectName(QStringLiteral("hostnameInUse"));
    auto* warningRow = new QHBoxLayout(inUseWarning_);
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->addWidget(iconLabel(QStringLiteral("exclamationmark.triangle.fill"), qm::hostingStyle::orange(), 14,
                                    inUseWarning_), 0, Qt::AlignTop);
    inUseText_ = qm::hostingStyle::label(QString(), caption, qm::hostingStyle::orange(), nullptr, inUseWarning_);
    inUseText_->setObjectName(QStringLiteral("hostnameInUseText"));
    warningRow->addWidget(inUseText_, 1);
    form->addRow(inUseWarning_);
    auto* noteRow = new QHBoxLayout;
    // Has no picture yet; refreshSheet() picks the symbol and colour from the routing state.
    noteIcon_ = new QLabel(sheet_);
    noteRow->addWidget(noteIcon_, 0, Qt::AlignTop);
    note_ = qm::hostingStyle::label(QString(), caption, qm::formRows::secondary(this), nullptr, sheet_);
    note_->setObjectName(QStringLiteral("domainSetupNote"));
    noteRow->addWidget(note_, 1);
    form->addRow(noteRow);
    column->addLayout(form);

    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), sheet_);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, sheet_, &QDialog::reject);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    addButton_ = new QPushButton(QStringLiteral("Add Domain"), sheet_);
    addButton_->setObjectName(QStringLiteral("addDomainConfirm"));
    // Pressing Enter in the host name field triggers this button.
    addButton_->setDefault(true);
    qm::hostingStyle::makeProminent(addButton_);
    // The click doesn't close the sheet. addDomain() does that once the domain has been added.
    connect(addButton_, &QPushButton::clicked, this, &QMDomainsTab::addDomain);
    buttons->addWidget(addButton_);
    column->addLayout(buttons);
}

void QMDomainsTab::refreshSheet() {
    // The application's signals can arrive before the sheet has ever been opened, and then there
    // is nothing to update.
    if (!sheet_) return;
    const bool inUse = hostnameInUse();
    inUseWarning_->setVisible(inUse);
    inUseText_->setText(QStringLiteral("Another project already uses \u201c") + QString::fromStdString(newHostname_) +
                        QStringLiteral("\u201d."));
    const bool enabled = appVM_.testRoutingEnabled();
    noteIcon_->setPixmap(qm::symbols::pixmap(enabled ? QStringLiteral("info.circle") : QStringLiteral("lock.shield"),
                                             enabled ? qm::formRows::secondary(this) : qm::hostingStyle::orange(), 14,
                                             devicePixelRatioF()));
    note_->setText(domainSetupNote());
    // Only a name already in use disables the button. A malformed name can still be submitted and
    // is answered with an error by addDomain().
    addButton_->setEnabled(!inUse);
}

// ---- Adding and removing

void QMDomainsTab::addDomain() {
    // The values are fixed at the moment of the click, so later edits in the sheet don't affect an
    // addition under way. The port is the project's current one.
    QMDomain domain;
    domain.id = QMUUID::random();
    domain.hostname = newHostname_;
    domain.targetPort = project_.port;
    domain.sslEnabled = sslEnabled_;
    // A name that breaks the rule stops here, before the proxy, the project or
    // the routing is touched.
    if (!QMDomainService::isValidHostname(domain.hostname)) {
        // The sheet stays open behind the alert, so the name can be corrected and sent again.
        setDomainError(QMDomainError::invalidHostname(domain.hostname).what());
        return;
    }
    // The tab may be destroyed while the addition is still running. The QPointer then turns null,
    // and the sheet is left alone.
    QPointer<QMDomainsTab> self(this);
    // The lambda captures nothing on purpose of lifetime: captures would live in the lambda
    // object, which is gone when addDomain() returns, while parameters are copied into the
    // coroutine and last until it ends. The application state is passed as a plain pointer and has
    // to outlive the task.
    auto run = [](QPointer<QMDomainsTab> self, QMAppViewModel* appVM, QMDomain domain,
                  QMProject project) -> qm::async<void> {
        co_await appVM->addDomain(std::move(domain), std::move(project));
        // Reached only if the addition didn't throw. After a failure the sheet stays open with its
        // values.
        if (self && self->sheet_) self->sheet_->accept();
    };
    QMStateAction::spawn(domainErrorReport(), run(self, &appVM_, std::move(domain), project_));
}

QMStateAction::Report QMDomainsTab::domainErrorReport() {
    // Holds the tab weakly, as the report can arrive after the tab has been closed; the message is
    // then dropped.
    return [self = QPointer<QMDomainsTab>(this)](const std::string& message) {
        if (self) self->setDomainError(message);
    };
}

void QMDomainsTab::removeDomain() {
    // The optional is read below, so a call without a domain has to stop here.
    if (!project_.domain) return;
    // project_ isn't changed here. The section switches back to the add button when
    // projectsChanged delivers the record without its domain.
    QMStateAction::spawn(domainErrorReport(), appVM_.removeDomain(*project_.domain, project_));
}
