/*
 * Builds a page whose domain rows are derived from the app view model and made afresh whenever the
 * projects, the sidebar layout or the routing switch change. rebuild() takes entries(), writes the
 * count and turns each entry into a row(); the row's button and context menu hold their own copy
 * of the entry, so their actions outlive the list it came from. Removal runs in steps:
 * requestRemoval() stores the pending pair and opens the confirmation, confirmRemoval() spawns the
 * view model's removal and closes the box, and an error comes back through setFailure() into an
 * alert. Beyond its widgets the page keeps the pending removal and the last failure.
 */
#include "Views/ProjectTabs/QMRoutingPage.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Views/Widgets/QMPageFrame.hpp"

#include "Models/Sidebar/QMSidebarItem.hpp"
#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Services/QMNetworkServicesSection.hpp"
#include "Views/Widgets/QMFormRows.hpp"
#include "Views/Binding/QMStateAction.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QProgressBar>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The parent must not be null: its device pixel ratio is read to draw the pixmap. The tint is
// fixed at that moment, so a later palette change shows only once the label is made again.
QLabel* iconLabel(const QString& symbol, const QColor& tint, int size, QWidget* parent) {
    auto* icon = new QLabel(parent);
    icon->setPixmap(qm::symbols::pixmap(symbol, tint, size, parent->devicePixelRatioF()));
    return icon;
}

}  // namespace

// The header, the form and both message boxes are created once here. Later updates change their
// texts and refill domains_, so those pointers stay valid for the life of the page.
QMRoutingPage::QMRoutingPage(QMAppViewModel& appVM, QWidget* parent) : QWidget(parent), appVM_(appVM) {
    setObjectName(QStringLiteral("routingPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 10, 14, 10);
    headerRow->setSpacing(12);
    const QFont headline = qm::hostingStyle::headline(font());
    headerRow->addWidget(iconLabel(QStringLiteral("globe"), palette().color(QPalette::WindowText), 16, header));
    auto* title = new QLabel(QStringLiteral("Routing"), header);
    title->setObjectName(QStringLiteral("routingTitle"));
    title->setFont(headline);
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    count_ = new QLabel(header);
    count_->setObjectName(QStringLiteral("domainCount"));
    count_->setFont(qm::hostingStyle::caption(font()));
    // Minimum makes the size hint the smallest width, so the layout does not squeeze the count
    // text.
    count_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    qm::hostingStyle::setTextColor(count_, qm::formRows::secondary(this));
    headerRow->addWidget(count_);
    column->addWidget(header);
    QVBoxLayout* formColumn = nullptr;
    // The call also hands back the form's layout through formColumn, which has to be filled before
    // the sections below are added to it.
    auto* form = qm::page::addScrollingForm(this, column, &formColumn);
    formColumn->addWidget(new QMNetworkServicesSection(appVM_, form));
    routingFailure_ = qm::hostingStyle::label(QString(), qm::hostingStyle::caption(font()), qm::hostingStyle::orange(),
                                              nullptr, form);
    routingFailure_->setObjectName(QStringLiteral("routingFailure"));
    formColumn->addWidget(routingFailure_);
    auto* domainsBox = new QGroupBox(QStringLiteral("Domains"), form);
    domainsBox->setObjectName(QStringLiteral("domainsSection"));
    domains_ = new QVBoxLayout(domainsBox);
    domains_->setSpacing(6);
    formColumn->addWidget(domainsBox);
    formColumn->addStretch(1);

    // One box serves every removal. Its main text stays empty until requestRemoval() writes the
    // host name into it.
    confirmation_ = new QMessageBox(QMessageBox::Warning, QString(), QString(), QMessageBox::NoButton, this);
    confirmation_->setObjectName(QStringLiteral("removeDomainConfirmation"));
    confirmation_->setWindowModality(Qt::WindowModal);
    confirmation_->setInformativeText(
        QStringLiteral("The project keeps running on its port \u2014 only the pretty hostname goes away."));
    auto* remove = confirmation_->addButton(QStringLiteral("Remove Domain"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("confirmRemoveDomain"));
    auto* cancel = confirmation_->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelRemoveDomain"));
    // The boxes are opened without blocking, so the answer arrives through this signal and not as
    // a return value. Any button other than Remove Domain counts as a cancel.
    connect(confirmation_, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* button) {
        if (button == remove)
            confirmRemoval();
        else
            cancelRemoval();
    });
    failureAlert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Couldn\u2019t Remove the Domain"), QString(),
                                    QMessageBox::Ok, this);
    failureAlert_->setObjectName(QStringLiteral("removeDomainFailed"));
    failureAlert_->setWindowModality(Qt::WindowModal);
    // The alert is already hidden when finished arrives, so setFailure() only clears the stored
    // failure here and does not hide the box a second time.
    connect(failureAlert_, &QMessageBox::finished, this, [this] { setFailure(std::nullopt); });

    // Three changes can alter the rows: the projects supply the domains, the layout supplies their
    // order, and the routing switch decides whether a row's Open button is enabled.
    connect(&appVM_, &QMAppViewModel::projectsChanged, this, &QMRoutingPage::rebuild);
    connect(&appVM_, &QMAppViewModel::sidebarLayoutChanged, this, &QMRoutingPage::rebuild);
    connect(&appVM_, &QMAppViewModel::testRoutingEnabledChanged, this, &QMRoutingPage::rebuild);
    // A new failure text touches one label, so the rows are left alone.
    connect(&appVM_, &QMAppViewModel::testRoutingFailureChanged, this, &QMRoutingPage::refreshRoutingFailure);
    // Signals report later changes only; the first contents have to be filled in by hand, after
    // all the widgets they write to exist.
    rebuild();
    refreshRoutingFailure();
}

std::vector<QMRoutingPage::Entry> QMRoutingPage::entries() const {
    QMSidebarLayout layout = appVM_.sidebarLayout();
    // The layout is a copy, so opening every group here lists the projects of collapsed groups
    // without opening them in the sidebar.
    for (auto& group : layout.groups) group.isExpanded = true;
    std::vector<Entry> list;
    for (const auto& item : layout.items(appVM_.projects())) {
        const auto* row = std::get_if<QMSidebarItem::Project>(&item.value);
        // Items that are not projects give a null row, and projects without a domain are passed
        // over. The entry copies both project and domain, so it stays usable after the view model
        // changes.
        if (row && row->_0.domain) list.push_back(Entry{row->_0, *row->_0.domain});
    }
    return list;
}

QString QMRoutingPage::countText(std::size_t count) {
    if (count == 0) return QStringLiteral("None");
    return QStringLiteral("%1 domain%2").arg(count).arg(count == 1 ? "" : "s");
}

// Returns an empty URL, which open() rejects, when the host name does not parse strictly as an
// address.
QUrl QMRoutingPage::address(const QMDomain& domain) {
    const QString text = (domain.sslEnabled ? QStringLiteral("https://") : QStringLiteral("http://")) +
                         QString::fromStdString(domain.hostname);
    QUrl url(text, QUrl::StrictMode);
    // The path check catches a host name that carries more than a host: "shop.test/x" parses with
    // the host "shop.test" and the path "/x", and is refused.
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty()) return {};
    return url;
}

void QMRoutingPage::refreshRoutingFailure() {
    const auto& failure = appVM_.testRoutingFailure();
    routingFailure_->setText(failure ? QString::fromStdString(*failure) : QString());
    routingFailure_->setVisible(failure.has_value());
}

// Replaces all rows instead of updating them in place, so no pointer to a row may be kept across a
// call.
void QMRoutingPage::rebuild() {
    const auto list = entries();
    count_->setText(countText(list.size()));
    qm::formRows::clear(domains_);
    if (list.empty()) {
        auto* empty = new QWidget;
        empty->setObjectName(QStringLiteral("noDomains"));
        auto* line = new QHBoxLayout(empty);
        line->setContentsMargins(0, 0, 0, 0);
        const QColor secondary = qm::formRows::secondary(this);
        line->addWidget(iconLabel(QStringLiteral("globe"), secondary, 14, empty));
        auto* text = new QLabel(QStringLiteral("No <code>.test</code> domains yet. Add one from a project\u2019s Domain tab."),
                                empty);
        text->setObjectName(QStringLiteral("noDomainsText"));
        text->setTextFormat(Qt::RichText);
        qm::hostingStyle::setTextColor(text, secondary);
        line->addWidget(text, 1);
        domains_->addWidget(empty);
        // The placeholder stands in for the list; the old rows were cleared above, so the two are
        // not shown together.
        return;
    }
    // The row is created without a parent; adding it to the layout makes the Domains box its
    // owner.
    for (const auto& entry : list) domains_->addWidget(row(entry));
}

// Builds one row from a snapshot of the entry. Nothing in the row updates itself: a changed domain
// is shown by the next rebuild().
QWidget* QMRoutingPage::row(const Entry& entry) {
    const QMDomain& domain = entry.domain;
    const QString host = QString::fromStdString(domain.hostname);
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("domainRow"));
    row->setProperty("hostname", host);
    row->setContextMenuPolicy(Qt::CustomContextMenu);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(10);
    auto* icon = iconLabel(domain.sslEnabled ? QStringLiteral("lock.fill") : QStringLiteral("globe"),
                           qm::hostingStyle::emberText(this), 16, row);
    // Both symbols get the same 18 pixel column, so the texts line up whether a row shows the lock
    // or the globe.
    icon->setFixedWidth(18);
    line->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* name = qm::outside::label(host, row);
    name->setObjectName(QStringLiteral("domainHostname"));
    QFont medium = name->font();
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    texts->addWidget(name);
    auto* detail = qm::outside::label(QString::fromStdString(entry.project.name) +
                                          QStringLiteral(" \u2192 localhost:%1").arg(domain.targetPort),
                                      row);
    detail->setObjectName(QStringLiteral("domainDetail"));
    detail->setFont(qm::hostingStyle::caption(font()));
    qm::hostingStyle::setTextColor(detail, qm::formRows::secondary(this));
    texts->addWidget(detail);
    line->addLayout(texts, 1);

    QFont badgeFont = qm::hostingStyle::caption(font());
    // The caption is already 0.85 of the page font, so a 10 point font gives 8.5 and then 7.82
    // here. caption() also turns a font sized in pixels into a point size, without which this
    // product would be negative.
    badgeFont.setPointSizeF(badgeFont.pointSizeF() * 0.92);
    badgeFont.setWeight(QFont::Medium);
    auto* badge = new QLabel(domain.sslEnabled ? QStringLiteral("HTTPS") : QStringLiteral("HTTP"), row);
    badge->setObjectName(QStringLiteral("schemeBadge"));
    badge->setFont(badgeFont);
    const QColor tint = domain.sslEnabled ? qm::hostingStyle::green() : qm::formRows::secondary(this);
    // Each placeholder is replaced wherever it occurs, so one colour gives both the text and its
    // background. The background's alpha of 31 out of 255 is about 12 percent.
    badge->setStyleSheet(QStringLiteral("QLabel { color: rgb(%1,%2,%3); background: rgba(%1,%2,%3,31); "
                                        "border-radius: 8px; padding: 3px 8px; }")
                             .arg(tint.red())
                             .arg(tint.green())
                             .arg(tint.blue()));
    line->addWidget(badge);

    auto* openButton = new QToolButton(row);
    openButton->setObjectName(QStringLiteral("openDomain"));
    openButton->setAutoRaise(true);
    openButton->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("safari"), palette().color(QPalette::ButtonText), 16,
                                                  devicePixelRatioF())));
    openButton->setToolTip(qm::outside::rich(QStringLiteral("Open ") + host));
    openButton->setAccessibleName(QStringLiteral("Open ") + host);
    // Read once per row; testRoutingEnabledChanged rebuilds the rows, which keeps the button in
    // step with the switch.
    openButton->setEnabled(appVM_.testRoutingEnabled());
    connect(openButton, &QToolButton::clicked, this, [this, entry] { open(entry); });
    line->addWidget(openButton);

    // The menu belongs to the page and not to the row, so a rebuild() that clears the rows does
    // not take an open menu with it.
    connect(row, &QWidget::customContextMenuRequested, this, [this, row, entry](const QPoint& at) {
        QMenu* menu = contextMenu(entry, this);
        // popup() returns at once, so the menu has to delete itself when it closes; otherwise each
        // right click would leave another one owned by the page.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(row->mapToGlobal(at));
    });
    return row;
}

// The caller shows the menu and decides when it is deleted. Each action captures the entry by
// value and runs on this page, whatever parent is given.
QMenu* QMRoutingPage::contextMenu(const Entry& entry, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("domainMenu"));
    menu->addAction(QStringLiteral("Show Project"), this, [this, entry] { showProject(entry); });
    menu->addAction(QStringLiteral("Copy Hostname"), this, [this, entry] { copyHostname(entry); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Remove Domain\u2026"), this, [this, entry] { requestRemoval(entry); });
    return menu;
}

void QMRoutingPage::open(const Entry& entry) {
    const QUrl url = address(entry.domain);
    if (!url.isValid()) return;
    // address() builds just these two schemes; testing again here keeps the promise made for
    // openURL independent of how the address was put together.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) return;
    if (openURL)
        openURL(url);
    else
        QDesktopServices::openUrl(url);
}

void QMRoutingPage::showProject(const Entry& entry) {
    appVM_.setSidebarSelection(QMSidebarSelection::project(entry.project.id));
}

void QMRoutingPage::copyHostname(const Entry& entry) {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(entry.domain.hostname));
}

// Keeps copies of the project and domain, so a rebuild() while the question is open cannot change
// what will be removed.
void QMRoutingPage::requestRemoval(const Entry& entry) {
    pendingRemoval_ = Removal{entry.project, entry.domain};
    confirmation_->setText(qm::outside::rich(QStringLiteral("Remove \u201c") +
                                             QString::fromStdString(entry.domain.hostname) + QStringLiteral("\u201d?")));
    // A request made while the box is already open replaces the pending removal and the text in
    // place, so the question and its target stay matched.
    if (!confirmation_->isVisible()) confirmation_->open();
}

// Does nothing but close the box when no removal is pending, so a second call does not start a
// second removal.
void QMRoutingPage::confirmRemoval() {
    if (pendingRemoval_) {
        // The report may come after the page is gone. The guarded pointer turns it into a no-op
        // then, where a plain this would dangle.
        auto report = [self = QPointer<QMRoutingPage>(this)](const std::string& message) {
            if (self) self->setFailure(message);
        };
        QMStateAction::spawn(report, appVM_.removeDomain(pendingRemoval_->domain, pendingRemoval_->project));
    }
    // Closed at once, without waiting for the removal.
    pendingRemoval_.reset();
    if (confirmation_->isVisible()) confirmation_->hide();
}

void QMRoutingPage::cancelRemoval() {
    pendingRemoval_.reset();
    if (confirmation_->isVisible()) confirmation_->hide();
}

// A value stores the failure and shows the alert; nullopt clears it and hides an alert that is
// still open. A second failure while the alert is visible replaces its text without opening it
// again.
void QMRoutingPage::setFailure(std::optional<std::string> failure) {
    failure_ = std::move(failure);
    if (failure_) {
        failureAlert_->setText(QStringLiteral("Couldn\u2019t Remove the Domain"));
        failureAlert_->setInformativeText(qm::outside::rich(*failure_));
        if (!failureAlert_->isVisible()) failureAlert_->open();
    } else if (failureAlert_->isVisible()) {
        failureAlert_->hide();
    }
}
