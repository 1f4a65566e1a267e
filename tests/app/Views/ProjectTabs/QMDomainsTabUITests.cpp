// The Domains tab and the Routing page, offscreen: their texts and states
// against the application state (with a recording stand-in for the owner of
// the services), and the whole road of a `.test` domain with SSL against the
// real quillmered and a running stand-in project, fetched through the proxy
// with the state folder's certificate authority.

#include "Core/QMSupportDirectory.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Network/QMDomainService.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/ProjectTabs/QMDomainsTab.hpp"
#include "Views/ProjectTabs/QMRoutingPage.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMFormRows.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "QMRoutingGuardBackend.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "../../mainroad/QMMainRoadDomainStep.inc"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The part of the refusal that follows the name. The tests build the full message as "Invalid
// hostname: " + name + this tail, so an empty name gives "Invalid hostname: . Use lowercase
// letters, ...".
const std::string invalidTail =
    ". Use lowercase letters, digits and hyphens, with dots between labels, ending in .test \u2014 e.g. myapp.test "
    "or api.myapp.test.";

// Gives an empty string both when the label does not exist and when it is hidden, so a test can
// wait on isEmpty() without caring which. isVisibleTo(&root) asks whether the label would show if
// root did, so this also works on a tab that was never shown.
QString shown(const QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(name);
    return label && label->isVisibleTo(&root) ? label->text() : QString();
}

// The application state over a recording owner of the services that keeps the
// projects as the commands change them.
struct Owner {
    // Declared before the members and the constructor body that use it: the project's folder lies
    // under app.state, and the backend is connected to app.model.
    qmtest::AppStateFixture app;
    std::shared_ptr<QMFakeBackend> backend = std::make_shared<QMFakeBackend>();
    QMProject project;

    // The project's port is 8123, which is why the tests expect "localhost:8123" as the target of
    // a domain added to it.
    explicit Owner(const std::string& name = "My App") {
        project = qmtest::project(name, 8123, app.state / "app");
        backend->status.projects = {project};
        // The answer captures this, so an Owner has to stay where it was built; a copied or moved
        // one would still answer from the first object's fields.
        backend->answer = [this](const QMDaemonCommand& command) {
            // Returns a reference into the backend's own list, so the changes made below stick.
            // The reference must not be kept past the command, since a later push_back may move
            // the projects.
            auto stored = [this](const QMUUID& id) -> QMProject& {
                for (auto& p : backend->status.projects)
                    if (p.id == id) return p;
                throw std::runtime_error("unknown project");
            };
            if (auto* add = std::get_if<QMDaemonCommand::AddDomain>(&command.value)) {
                auto& target = stored(add->projectID);
                // The domain takes its port from the stored project, while the host name and the
                // SSL choice come from the command.
                QMDomain domain{QMUUID::random(), add->hostname, target.port, add->ssl};
                target.domain = domain;
                return QMDaemonResult::domain(domain);
            }
            if (auto* remove = std::get_if<QMDaemonCommand::RemoveDomain>(&command.value)) {
                // Answered before the reset below, so a refused removal leaves the stored domain
                // in place and the rows have something to keep showing.
                if (failRemoval)
                    return QMDaemonResult::failure(QMDaemonError::projectNotFound(remove->projectID.uuidString()));
                stored(remove->projectID).domain.reset();
            }
            // Concerns the enabling of routing alone; adding and removing domains still work while
            // routingAnswer is set.
            if (routingAnswer && (std::holds_alternative<QMDaemonCommand::EnableTestRouting>(command.value)))
                return QMDaemonResult::failure(*routingAnswer);
            // A removal that went through ends here too, as does a command that the branches above
            // do not handle.
            return QMDaemonResult::ok();
        };
        // Connected last, so that the project list and the answers are in place before the state
        // can ask for anything. The two fields declared further down already have their defaults
        // by then, because member initialisers run before the constructor body.
        qmtest::runOnGui(app.model->connectToDaemon(backend));
    }

    // Counts exact matches of the command's name among the recorded calls; a result of 0 is how
    // the tests show that nothing was sent.
    int sent(std::string_view name) const {
        return static_cast<int>(std::count(backend->calls.begin(), backend->calls.end(), std::string(name)));
    }

    // Read at the moment a removal is answered, so a test can switch it between two clicks.
    bool failRemoval = false;
    std::optional<QMDaemonError> routingAnswer;
};

QMServerViewModel& serverOf(Owner& o) { return *o.app.model->serverViewModel(o.project); }

// The tab of a project "Shop" whose owner has .test routing on, with its
// add-domain sheet open.
struct OpenSheet {
    // Returns a bool just so that it can run as a member initialiser, between the making of the
    // owner and of the tab. The value is true in any case and carries no news.
    static bool routingOn(Owner& o) {
        o.backend->status.network.testRoutingEnabled = true;
        qmtest::runOnGui(o.app.model->refreshFromDaemon());
        return true;
    }
    // The order of these members is the order of the set-up: owner, routing on, tab built, sheet
    // opened. They are destroyed in reverse, so the tab goes before the application state it
    // refers to.
    Owner o{"Shop"};
    bool routed = routingOn(o);
    QMDomainsTab tab{o.project, *o.app.model, serverOf(o)};
    QDialog* sheet = open(tab);

    // The tab is shown before the click because the tests ask isVisible() of the sheet and its
    // widgets. The returned pointer is the tab's own sheet and is not to be deleted here.
    static QDialog* open(QMDomainsTab& tab) {
        tab.show();
        tab.findChild<QPushButton*>("addDomain")->click();
        return tab.addDomainSheet();
    }
};

}  // namespace

// The states are set straight on the application state and the tab must follow. The rows fix the
// precedence: a port in use wins over a needed update, which wins over enabled or disabled.
TEST(QMDomainsTab, RoutingSummaryFollowsRoutingAndPortStates) {
    Owner o;
    QMDomainsTab tab(o.project, *o.app.model, serverOf(o));
    auto& state = *o.app.model;
    // The flag orange stands for two things at once: the colour of the dot and whether the button
    // leading to the Routing page exists.
    struct Row {
        QMPortAvailability http, https;
        bool needsUpdate, enabled;
        const char* text;
        bool orange;
    };
    const auto inUse = QMPortAvailability::inUse(), free = QMPortAvailability::available();
    // One taken port of the two is enough, and in the second row it hides the needed update.
    // "Needs updating" alone does not decide the colour: it is green with routing enabled and
    // orange with it disabled.
    const Row rows[] = {
        {inUse, free, false, true, "Another app holds the proxy ports", true},
        {free, inUse, true, false, "Another app holds the proxy ports", true},
        {free, free, true, true, "Needs updating", false},
        {free, free, true, false, "Needs updating", true},
        {free, free, false, true, "Enabled", false},
        {free, free, false, false, "Disabled", true},
        // A port refused for lack of rights, or failing otherwise, is not taken.
        {QMPortAvailability::permissionDenied(), QMPortAvailability::error(98), false, true, "Enabled", false},
    };
    // All four states are set for every row, since whatever the previous row left behind is still
    // in force.
    for (const auto& row : rows) {
        state.setHttpPortStatus(row.http);
        state.setHttpsPortStatus(row.https);
        state.setTestRoutingNeedsUpdate(row.needsUpdate);
        state.setTestRoutingEnabled(row.enabled);
        SCOPED_TRACE(row.text);
        EXPECT_EQ(shown(tab, "routingStateText"), row.text);
        EXPECT_EQ(tab.findChild<QMFilledDot*>("routingStateDot")->color(),
                  row.orange ? qm::hostingStyle::orange() : qm::hostingStyle::green());
        // Looked up again for every row, because the button is absent rather than hidden while the
        // state is green.
        auto* open = tab.findChild<QPushButton*>("openRouting");
        EXPECT_EQ(open != nullptr, row.orange);
    }
    // The last row left routing enabled and its ports do not count as taken, so switching routing
    // off gives "Disabled" and brings the button back.
    state.setTestRoutingEnabled(false);
    auto* open = tab.findChild<QPushButton*>("openRouting");
    ASSERT_TRUE(open);
    open->click();
    EXPECT_EQ(state.sidebarSelection(), QMSidebarSelection::routing());
}

TEST(QMDomainsTab, TheSheetRefusesABadHostNameBeforeAnythingIsSent) {
    Owner o;  // named "My App"
    QMDomainsTab tab(o.project, *o.app.model, serverOf(o));
    tab.show();
    EXPECT_EQ(shown(tab, "noDomain"), "No custom domain configured");
    tab.findChild<QPushButton*>("addDomain")->click();
    auto* sheet = tab.addDomainSheet();
    ASSERT_TRUE(sheet && sheet->isVisible());
    auto* field = sheet->findChild<QLineEdit*>("hostnameField");
    EXPECT_EQ(field->text(), "my app.test");  // lower-cased, nothing else changed
    auto* add = sheet->findChild<QPushButton*>("addDomainConfirm");
    // A malformed name does not disable the button; the rule is applied on the click, which is
    // what lets the message explain it.
    EXPECT_TRUE(add->isEnabled());
    add->click();
    ASSERT_TRUE(tab.domainError());
    EXPECT_EQ(*tab.domainError(), "Invalid hostname: my app.test" + invalidTail);
    auto* alert = tab.findChild<QMessageBox*>("domainError");
    ASSERT_TRUE(alert && alert->isVisible());
    EXPECT_EQ(qmtest::shownText(alert->informativeText()).toStdString(), *tab.domainError());
    // The sheet stays open behind the alert with the text untouched, so the user can correct the
    // name instead of typing it anew.
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(field->text(), "my app.test");
    // Dismissing the alert also clears the stored error, so the next error read from the tab is a
    // new one.
    alert->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(tab.domainError());

    // An empty name is sent nowhere either; the message has nothing for it.
    field->clear();
    // Typing a letter and deleting it empties the field by a user's edits, a different path from
    // the clear() above, which changes the text from code.
    QTest::keyClicks(field, "x");
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_TRUE(add->isEnabled());
    add->click();
    EXPECT_EQ(*tab.domainError(), "Invalid hostname: " + invalidTail);
    // Neither command was sent for the two refused names, so the check comes before the routing
    // request as well as before the domain itself.
    EXPECT_EQ(o.sent("addDomain"), 0);
    EXPECT_EQ(o.sent("enableTestRouting"), 0);
}

TEST(QMDomainsTab, HostNameRuleAndInUseWarning) {
    // The pairs sit at the edges of the rule: a label may not begin or end with a hyphen, capitals
    // are refused rather than lowered, at least one label must precede ".test", and a label of 63
    // characters passes where 64 fails.
    const std::pair<std::string, bool> names[] = {
        {"a.test", true},          {"api.myapp.test", true}, {"API.myapp.test", false},
        {"-a.test", false},        {"a-.test", false},       {"my app.test", false},
        {"myapp.dev", false},      {".test", false},
        {std::string(63, 'a') + ".test", true},              {std::string(64, 'a') + ".test", false},
    };
    for (const auto& [name, valid] : names) EXPECT_EQ(QMDomainService::isValidHostname(name), valid) << name;
    // 254 characters of valid labels.
    std::string longName;
    while (longName.size() + 5 < 254) longName += std::string(std::min<std::size_t>(63, 254 - 5 - longName.size() - 1), 'a') + ".";
    longName.pop_back();
    longName += ".test";
    longName.insert(0, std::string(254 - longName.size(), 'b'));
    EXPECT_EQ(longName.size(), 254u);
    EXPECT_FALSE(QMDomainService::isValidHostname(longName));

    Owner o("Shop");
    // The owner has connected with "Shop" alone by now, so this second project reaches the
    // application state through the refresh below.
    auto other = qmtest::project("Other", 8200, o.app.state / "other");
    other.domain = QMDomain{QMUUID::random(), "api.myapp.test", 8200, false};
    o.backend->status.projects.push_back(other);
    qmtest::runOnGui(o.app.model->refreshFromDaemon());
    QMDomainsTab tab(o.project, *o.app.model, serverOf(o));
    tab.show();
    tab.findChild<QPushButton*>("addDomain")->click();
    auto* sheet = tab.addDomainSheet();
    auto* field = sheet->findChild<QLineEdit*>("hostnameField");
    field->clear();
    // The other project holds "api.myapp.test", so the comparison ignores case, although capitals
    // are not valid in a name. The warning quotes the spelling that was typed, not the stored one.
    QTest::keyClicks(field, "API.myapp.test");
    EXPECT_TRUE(sheet->findChild<QWidget*>("hostnameInUse")->isVisible());
    EXPECT_EQ(shown(*sheet, "hostnameInUseText"),
              QString::fromUtf8("Another project already uses \u201cAPI.myapp.test\u201d."));
    // Unlike a malformed name, a name in use disables the button, so this case never gets as far
    // as the alert.
    EXPECT_FALSE(sheet->findChild<QPushButton*>("addDomainConfirm")->isEnabled());
    // The warning has to go once the name is free again; it follows the present text and is not
    // kept from an earlier one.
    field->clear();
    QTest::keyClicks(field, "shop.test");
    EXPECT_FALSE(sheet->findChild<QWidget*>("hostnameInUse")->isVisible());
    EXPECT_TRUE(sheet->findChild<QPushButton*>("addDomainConfirm")->isEnabled());
}

TEST(QMDomainsTab, SetupNoteFollowsRoutingAndSSL) {
    Owner o("Shop");
    QMDomainsTab tab(o.project, *o.app.model, serverOf(o));
    tab.show();
    tab.findChild<QPushButton*>("addDomain")->click();
    auto* ssl = tab.addDomainSheet()->findChild<QCheckBox*>("enableSSL");
    // The text for routing off without SSL. With SSL the same text stays and one more sentence is
    // added, so the last row is built from it.
    const std::string headsUp =
        "Heads up: Quillmere will ask for your administrator password once to set up .test routing. Other local "
        "servers on 127.0.0.1 (e.g. Laravel Herd) keep working alongside.";
    struct Row {
        bool routing, ssl;
        std::string note;
    };
    const Row rows[] = {
        {true, false, "Reachable via Quillmere's local .test proxy."},
        {true, true, "The first HTTPS domain asks once for certificate store approval to trust Quillmere's local certificate."},
        {false, false, headsUp},
        {false, true, headsUp + " HTTPS also asks once for certificate store approval to trust Quillmere's local certificate."},
    };
    for (const auto& row : rows) {
        // Routing changes here while the sheet is already open, so the note has to follow the
        // state and cannot be fixed when the sheet opens.
        o.app.model->setTestRoutingEnabled(row.routing);
        // A click toggles the box, so it is made just when the box differs from the row; clicking
        // regardless would make the outcome depend on the row before.
        if (ssl->isChecked() != row.ssl) ssl->click();
        EXPECT_EQ(shown(*tab.addDomainSheet(), "domainSetupNote").toStdString(), row.note);
    }
}

TEST(QMDomainsTab, AddingAndRemovingKeepTheSSLChoiceAndAFailedRemovalKeepsTheRows) {
    OpenSheet opened;
    // The names bind to the members of OpenSheet in their declared order, without copying them.
    // Reordering those members would silently change what the names here mean.
    auto& [o, routed, tab, sheet] = opened;
    EXPECT_EQ(sheet->findChild<QLineEdit*>("hostnameField")->text(), "shop.test");
    sheet->findChild<QCheckBox*>("enableSSL")->click();
    sheet->findChild<QPushButton*>("addDomainConfirm")->click();
    // The click returns before the domain is stored and shown, so the test runs the event loop
    // until the row has a host name.
    ASSERT_TRUE(qmtest::runUntil([&] { return !shown(tab, "hostname").isEmpty(); }));
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(shown(tab, "hostname"), "shop.test");
    EXPECT_EQ(shown(tab, "target"), "localhost:8123");
    EXPECT_EQ(shown(tab, "ssl"), "Enabled");
    EXPECT_EQ(o.sent("enableTestRouting"), 0);  // routing was on already

    o.failRemoval = true;
    tab.findChild<QPushButton*>("removeDomain")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return tab.domainError().has_value(); }));
    // The text comes from the owner's answer, projectNotFound with the project's id; the tab
    // passes it on unchanged.
    EXPECT_EQ(*tab.domainError(), "No project matching '" + o.project.id.uuidString() + "'.");
    EXPECT_EQ(shown(tab, "hostname"), "shop.test");
    // The alert is closed before the second attempt, so that the old error is not in the way of
    // the next removal.
    tab.findChild<QMessageBox*>("domainError")->button(QMessageBox::Ok)->click();

    o.failRemoval = false;
    tab.findChild<QPushButton*>("removeDomain")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !shown(tab, "noDomain").isEmpty(); }));
    tab.findChild<QPushButton*>("addDomain")->click();
    // The box was ticked for the first domain and is still ticked when the sheet opens again: the
    // choice outlives both the adding and the removal.
    EXPECT_TRUE(tab.addDomainSheet()->findChild<QCheckBox*>("enableSSL")->isChecked());
}

// An assistive tool sets the field's text through its accessible interface,
// which emits no edit of the user's: the domain added is the one shown.
TEST(QMDomainsTab, AHostnameSetThroughTheAccessibleInterfaceIsTheOneAdded) {
    OpenSheet opened;
    auto& [o, routed, tab, sheet] = opened;
    auto* field = sheet->findChild<QLineEdit*>("hostnameField");
    ASSERT_EQ(field->text(), "shop.test");
    // The interface belongs to Qt and is not deleted here. It can be null when no accessible
    // implementation is found, hence the check before use.
    auto* accessible = QAccessible::queryAccessibleInterface(field);
    ASSERT_TRUE(accessible);
    auto* editable = accessible->editableTextInterface();
    ASSERT_TRUE(editable);
    // Replaces the whole range from 0 to the character count, here 0 to 9 for "shop.test", so
    // nothing of the suggested name remains.
    editable->replaceText(0, accessible->textInterface()->characterCount(), QStringLiteral("hello.test"));
    EXPECT_EQ(field->text(), "hello.test");
    sheet->findChild<QPushButton*>("addDomainConfirm")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !shown(tab, "hostname").isEmpty(); }));
    // The field showing the new text is not enough; this checks that the name sent was read from
    // the field and is not the earlier suggestion.
    EXPECT_EQ(shown(tab, "hostname"), "hello.test");

    // The same through the accessible Value, as a tool setting the whole text does.
    tab.findChild<QPushButton*>("removeDomain")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !shown(tab, "noDomain").isEmpty(); }));
    tab.findChild<QPushButton*>("addDomain")->click();
    // The field and its interface were found at the first opening and are used again, so this
    // relies on the tab reopening the same sheet rather than building another.
    accessible->setText(QAccessible::Value, QStringLiteral("api.shop.test"));
    EXPECT_EQ(field->text(), "api.shop.test");
    sheet->findChild<QPushButton*>("addDomainConfirm")->click();
    // Waits for the exact name, so a row still showing some other name would not end the wait.
    ASSERT_TRUE(qmtest::runUntil([&] { return shown(tab, "hostname") == "api.shop.test"; })) << shown(tab, "hostname").toStdString();
}

TEST(QMRoutingPage, ListsDomainsInSidebarOrderWithTheirActions) {
    Owner o("Alpha");
    auto beta = qmtest::project("Beta", 8300, o.app.state / "beta");
    beta.domain = QMDomain{QMUUID::random(), "beta.test", 8300, true};
    // Gamma has no domain and must not be listed, which is why the page counts "1 domain" with
    // three projects loaded.
    auto gamma = qmtest::project("Gamma", 8400, o.app.state / "gamma");
    o.backend->status.projects.push_back(beta);
    o.backend->status.projects.push_back(gamma);
    qmtest::runOnGui(o.app.model->refreshFromDaemon());
    QMRoutingPage page(*o.app.model);
    std::vector<QUrl> opened;
    // Collects the addresses in place of opening them, so the clicks below can be checked without
    // starting a browser.
    page.openURL = [&](const QUrl& url) { opened.push_back(url); };
    page.show();
    EXPECT_EQ(shown(page, "domainCount"), "1 domain");

    // Alpha gets a plain domain and goes into a collapsed group: still listed, after Beta.
    auto alpha = o.app.model->projects()[0];
    alpha.domain = QMDomain{QMUUID::random(), "alpha.test", 8123, false};
    // Index 0 is Alpha, which the owner stored first. The changed copy goes back into the backend,
    // not the application state, and arrives by the refresh.
    o.backend->status.projects[0] = alpha;
    qmtest::runOnGui(o.app.model->refreshFromDaemon());
    auto group = o.app.model->addProjectGroup("Later");
    o.app.model->fileProjects({alpha.id}, group.id);
    o.app.model->setProjectGroup(group.id, false);
    EXPECT_EQ(shown(page, "domainCount"), "2 domains");
    auto entries = page.entries();
    ASSERT_EQ(entries.size(), 2u);
    // Alpha was loaded before Beta, but projects filed in a group come after the ungrouped ones,
    // so the order here is the sidebar's and not the backend's.
    EXPECT_EQ(entries[0].domain.hostname, "beta.test");
    EXPECT_EQ(entries[1].domain.hostname, "alpha.test");
    auto rows = page.findChildren<QWidget*>("domainRow");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->findChild<QLabel*>("schemeBadge")->text(), "HTTPS");
    EXPECT_EQ(rows[1]->findChild<QLabel*>("schemeBadge")->text(), "HTTP");
    EXPECT_EQ(rows[1]->findChild<QLabel*>("domainDetail")->text(), QString::fromUtf8("Alpha \u2192 localhost:8123"));
    // The icon-only open button is named by what it opens.
    EXPECT_EQ(rows[0]->findChild<QToolButton*>("openDomain")->accessibleName(), "Open beta.test");

    // With routing off the open buttons are disabled; the menu still works.
    o.app.model->setTestRoutingEnabled(false);
    // The rows are searched for again after each change of routing, so that no pointer to a row
    // from before the change is used.
    rows = page.findChildren<QWidget*>("domainRow");
    EXPECT_FALSE(rows[0]->findChild<QToolButton*>("openDomain")->isEnabled());
    o.app.model->setTestRoutingEnabled(true);
    rows = page.findChildren<QWidget*>("domainRow");
    rows[0]->findChild<QToolButton*>("openDomain")->click();
    rows[1]->findChild<QToolButton*>("openDomain")->click();
    ASSERT_EQ(opened.size(), 2u);
    // The scheme follows the domain's SSL choice: Beta has it on and opens with https, Alpha has
    // it off and opens with http.
    EXPECT_EQ(opened[0], QUrl("https://beta.test"));
    EXPECT_EQ(opened[1], QUrl("http://alpha.test"));
    // A host that forms no address opens nothing.
    EXPECT_FALSE(QMRoutingPage::address(QMDomain{QMUUID::random(), "bad/name?x", 1, false}).isValid());

    // The menu has the page as its parent and a unique_ptr as its owner. It is declared after the
    // page and so destroyed first, which takes it off the parent's list and avoids a second
    // deletion.
    std::unique_ptr<QMenu> menu(page.contextMenu(entries[0], &page));
    QStringList titles;
    for (auto* action : menu->actions()) titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(titles, (QStringList{"Show Project", "Copy Hostname", "-", QString::fromUtf8("Remove Domain\u2026")}));
    // The indexes count the separator too: 0 is "Show Project", 1 "Copy Hostname", 2 the separator
    // and 3 the removal.
    menu->actions()[1]->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "beta.test");
    menu->actions()[0]->trigger();
    EXPECT_EQ(o.app.model->sidebarSelection(), QMSidebarSelection::project(beta.id));

    // Cancel leaves the domain; confirming closes at once and removes it after.
    page.requestRemoval(entries[1]);
    // requestRemoval() asks first and sends nothing by itself. The box found here is used for all
    // the later requests, so the page is expected to keep one and give it new text.
    auto* confirmation = page.findChild<QMessageBox*>("removeDomainConfirmation");
    ASSERT_TRUE(confirmation->isVisible());
    EXPECT_EQ(qmtest::shownText(confirmation->text()), QString::fromUtf8("Remove \u201calpha.test\u201d?"));
    confirmation->findChild<QAbstractButton*>("cancelRemoveDomain")->click();
    EXPECT_FALSE(page.pendingRemoval());
    EXPECT_EQ(o.sent("removeDomain"), 0);
    page.requestRemoval(entries[1]);
    confirmation->findChild<QAbstractButton*>("confirmRemoveDomain")->click();
    // The pending request is cleared on the click, before the backend's answer has come in; the
    // entry leaves the list later, hence the wait below.
    EXPECT_FALSE(page.pendingRemoval());
    EXPECT_FALSE(confirmation->isVisible());
    ASSERT_TRUE(qmtest::runUntil([&] { return page.entries().size() == 1; }));
    EXPECT_EQ(shown(page, "domainCount"), "1 domain");

    // A failed removal shows its alert and keeps the entry.
    o.failRemoval = true;
    // The entry is taken afresh from the page, because the vector read earlier still holds the
    // domain that was just removed. Beta's is the one left.
    page.requestRemoval(page.entries()[0]);
    confirmation->findChild<QAbstractButton*>("confirmRemoveDomain")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return page.failure().has_value(); }));
    EXPECT_TRUE(page.findChild<QMessageBox*>("removeDomainFailed")->isVisible());
    EXPECT_EQ(page.entries().size(), 1u);

    // Nothing left: "None" and the empty-state text.
    o.failRemoval = false;
    page.findChild<QMessageBox*>("removeDomainFailed")->button(QMessageBox::Ok)->click();
    // Dismissing the alert clears the failure, so the removal that follows starts without the old
    // one.
    EXPECT_FALSE(page.failure());
    page.requestRemoval(page.entries()[0]);
    confirmation->findChild<QAbstractButton*>("confirmRemoveDomain")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return page.entries().empty(); }));
    EXPECT_EQ(shown(page, "domainCount"), "None");
    // A widget added to a page on screen is shown on a later turn of the
    // event loop.
    EXPECT_TRUE(qmtest::runUntil([&] {
        auto* empty = page.findChild<QWidget*>("noDomains");
        return empty && empty->isVisible();
    }));
}

// A routing step that failed is told where the routing shows: on the
// Domains tab and on the Routing page, with what to do about it.
TEST(QMDomainsTab, AFailedRoutingStepSaysWhatFailedAndWhatToDo) {
    Owner o;
    QMDomainsTab tab(o.project, *o.app.model, serverOf(o));
    // Both views stand on the same application state, so one failed step has to appear in each
    // without being told twice.
    QMRoutingPage page(*o.app.model);
    tab.show();
    page.show();
    // On the tab the label does not exist until there is a failure; the Routing page keeps its
    // label and hides it, as the next test relies on.
    EXPECT_EQ(tab.findChild<QLabel*>("routingFailure"), nullptr);
    const std::string cause =
        ".test routing couldn't be enabled (it ran as root, without a prompt): restarting systemd-resolved failed "
        "(exit status 1): Failed to restart systemd-resolved.service: Unit not found. Nothing was left changed.";
    o.routingAnswer = QMDaemonError::operationFailed(cause);
    qmtest::runOnGui(o.app.model->enableTestRouting());
    // The advice is added to the cause for this kind of failure. A cause that ends in a full stop
    // reads on as a new sentence.
    const std::string expected = cause + " Fix that, then choose Enable\u2026 again.";
    auto* onTab = tab.findChild<QLabel*>("routingFailure");
    ASSERT_TRUE(onTab);
    EXPECT_TRUE(onTab->isVisible());
    EXPECT_EQ(onTab->text().toStdString(), expected);
    EXPECT_EQ(page.findChild<QLabel*>("routingFailure")->text().toStdString(), expected);
    EXPECT_TRUE(tab.findChild<QPushButton*>("openRouting")->isVisible());

    // A change that goes through takes the text away.
    o.routingAnswer.reset();
    qmtest::runOnGui(o.app.model->enableTestRouting());
    EXPECT_EQ(tab.findChild<QLabel*>("routingFailure"), nullptr);
}

TEST(QMRoutingPage, ACancelledPromptIsACancelAndEveryFailureSaysWhy) {
    Owner o("Shop");
    QMRoutingPage page(*o.app.model);
    page.show();
    // Found once and used to the end of the test, which holds as long as the page hides and shows
    // this label instead of making a new one.
    auto* failure = page.findChild<QLabel*>("routingFailure");
    EXPECT_FALSE(failure->isVisible());

    // Missing permission is what a dismissed password prompt amounts to here: the attempt ends
    // with no failure recorded and no text shown.
    o.routingAnswer = QMDaemonError::insufficientPermissions();
    qmtest::runOnGui(o.app.model->enableTestRouting());
    EXPECT_FALSE(o.app.model->testRoutingFailure());
    EXPECT_FALSE(failure->isVisible());

    o.routingAnswer = QMDaemonError::requiresInteractiveSession(QMRoutingGuardBackend::headlessText);
    qmtest::runOnGui(o.app.model->enableTestRouting());
    EXPECT_TRUE(failure->isVisible());
    // This text is shown as it stands, without the "Fix that, then choose Enable" advice that an
    // operationFailed cause gets.
    EXPECT_EQ(failure->text().toStdString(), QMRoutingGuardBackend::headlessText);
    // The mark of a change in progress has to be lowered after a failure too, or the state would
    // go on reporting an update that has ended.
    EXPECT_FALSE(o.app.model->isUpdatingTestRouting());

    // Any other failure says what it is too, never taken for a cancel.
    o.routingAnswer = QMDaemonError::timeout();
    qmtest::runOnGui(o.app.model->enableTestRouting());
    EXPECT_TRUE(failure->isVisible());
    EXPECT_EQ(failure->text().toStdString(), QMDaemonError::timeout().what());

    // The next change starts afresh.
    o.routingAnswer.reset();
    qmtest::runOnGui(o.app.model->enableTestRouting());
    EXPECT_FALSE(failure->isVisible());
}

// The road of a `.test` domain with SSL through the real daemon: a running
// stand-in project gets its name from the Domains tab and answers under it
// through the proxy's HTTPS port; the certificate is issued again for each
// new SSL name.
TEST(QMDomainsTabDaemon, ADomainWithSSLReachesTheRunningProjectThroughTheProxy) {
    DaemonFixture f;
    auto toolchain = standInToolchainOnPath(f.state / "toolchain");
    auto folder = f.state / "projects" / "hello-vapor";
    // Just the parent is created; the recursive copy makes the project folder itself. Working on a
    // copy keeps the two files written below out of the fixtures.
    fs::create_directories(folder.parent_path());
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, fs::copy_options::recursive);
    qmtest::writeFile(folder / ".swift-version", "5.10.1\n");
    // The port goes into the project's .env before the daemon starts, so the project is set to
    // listen on a port that was free on this machine.
    const int port = qmtest::freeTCPPort();
    qmtest::writeFile(folder / ".env", "PORT=" + std::to_string(port) + "\n");
    auto daemon = f.startListening();
    ASSERT_TRUE(daemon->waitForLog("environment ready", 30s)) << daemon->log();

    // Declared before the state, which runs work on its executor, and stopped by hand at the end
    // once the connection is closed.
    QMKitThread kit;
    // Held by pointer so that it can be destroyed at a chosen point of the shutdown. Its files all
    // lie in the fixture's state folder, apart from the user's own settings.
    auto state = std::make_unique<QMAppViewModel>(
        std::make_shared<QMPersistenceService>(f.state / "config.json"),
        std::make_shared<QMSidebarLayoutStore>(f.state.path()),
        std::make_shared<QMUpdateCheckStore>(f.state / "package-updates.json"),
        std::make_shared<QMPackageSnapshots>(f.state / "PackageSnapshots"));
    state->setKitExecutor(kit.executor());
    auto client = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
    // Stands between the state and the real client, so the request to switch routing on is counted
    // and answered with the headless text below.
    auto guard = std::make_shared<QMRoutingGuardBackend>(client);
    qmtest::runOnGui(state->connectToDaemon(guard));

    state->addProject(folder);
    ASSERT_TRUE(qmtest::runUntil([&] { return state->projects().size() == 1; }, 20s)) << daemon->log();
    // A copy taken before the domain exists; the checks further down therefore read
    // state->projects()[0] again instead of this variable.
    auto project = state->projects()[0];
    auto* server = state->serverViewModel(project);
    qmtest::runOnGui(server->start(project));
    // The end of start() is not taken as proof that the project runs; the proxy has something to
    // reach once the status says running.
    ASSERT_TRUE(qmtest::runUntil([&] { return server->status() == QMServerStatus::running; }, 60s)) << daemon->log();

    {
        // The block ends the life of the widgets before the server is stopped and the state
        // destroyed. The tab is a child of the holder and is deleted with it.
        QWidget holder;
        auto* tab = new QMDomainsTab(project, *state, *server, &holder);
        (void)tab;
        holder.resize(700, 600);
        holder.show();
        const auto ca = QMSupportDirectory::url() / "ssl/ca.pem";
        EXPECT_EQ(qmroad::addADomainWithSSLAndFetchThroughTheProxy(&holder, "hello-vapor.test", f.ports.tls, ca),
                  "Hello, world!")
            << daemon->log();
        // Routing was off, so adding asked to switch it on; this session has no prompt.
        EXPECT_GE(guard->routingRequests, 1);
        // Routing failed and the domain was still added with SSL: the two steps are independent,
        // and the fetch above addressed the proxy's port directly.
        EXPECT_EQ(state->testRoutingFailure().value_or(""), QMRoutingGuardBackend::headlessText);
        ASSERT_TRUE(state->projects()[0].domain);
        EXPECT_TRUE(state->projects()[0].domain->sslEnabled);

        // Removed and replaced by another name: the certificate covers the new one.
        tab->findChild<QPushButton*>("removeDomain")->click();
        // The add button is absent while a domain is set, so its return shows that the removal has
        // gone through.
        ASSERT_TRUE(qmtest::runUntil([&] { return tab->findChild<QPushButton*>("addDomain") != nullptr; }, 20s));
        EXPECT_FALSE(state->projects()[0].domain);
        EXPECT_EQ(qmroad::addADomainWithSSLAndFetchThroughTheProxy(&holder, "shop.hello.test", f.ports.tls, ca),
                  "Hello, world!")
            << daemon->log();
        const std::string tls = std::to_string(f.ports.tls);
        EXPECT_EQ(commandOutput("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert '" + ca.string() +
                                "' --resolve hello-vapor.test:" + tls + ":127.0.0.1 https://hello-vapor.test:" + tls +
                                "/hello"),
                  "000");  // the old name is no longer in the certificate
    }

    // The order matters: the project is stopped while the connection is still open, and through a
    // server object obtained from the state, so before the reset. The worker thread stops after
    // the disconnect, and the daemon is shut down last.
    qmtest::runOnGui(server->stop());
    state->disconnectFromDaemon();
    kit.stop();
    state.reset();
    shutDownDaemon(f.socketPath, *daemon);
}
