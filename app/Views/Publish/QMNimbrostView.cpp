/*
 * Builds the hosting page: a header made once above a scroll area whose body is thrown away and
 * rebuilt whenever something it shows changes. The body has one of three faces, for a running
 * keyring lookup, for no connected account and for a connected one, and a single account section
 * widget is moved from face to face. Signals from the account and the app model mostly lead to
 * refresh(), which starts background work when its inputs have changed and then redraws. One job
 * asks the service about the published sites, the other reads marker files on a thread; both bring
 * their results back to the page and use run counters to drop outdated ones. The work is tied to
 * visibility: showing the page starts it afresh and hiding it ends it.
 */
#include "Views/Publish/QMNimbrostView.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Models/Text/QMDateTexts.hpp"
#include "QMHostingEndpoints.hpp"
#include "Services/Hosting/API/QMHostingClient.hpp"
#include "Services/Hosting/Publish/QMPlatformMarker.hpp"
#include "Services/Support/QMBrand.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Publish/QMNimbrostAccountSection.hpp"
#include "Views/Publish/QMNimbrostMark.hpp"
#include "Views/Publish/QMPublishSheet.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <QFrame>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLocale>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <thread>

namespace style = qm::hostingStyle;
using SiteCase = QMPublishedSiteState::Case;

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }
QString webHost() { return QString::fromUtf8(QMHostingEndpoints::webHost); }
QString sitesDomain() { return QString::fromUtf8(QMHostingEndpoints::sitesDomain); }

QVBoxLayout* column(QWidget* widget, int spacing, int margin = 0) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

// A filled circle in a site state's colour, with the state's label as tooltip.
class SiteDot : public QWidget {
public:
    SiteDot(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(8, 8); }
    QColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(rect());
    }

private:
    QColor color_;
};

// A site that has not been checked yet and a state outside the three listed kinds share the
// neutral secondary colour, so green, yellow and red appear only for a known result.
QColor dotColor(const std::optional<QMPublishedSiteState>& state, const QWidget* widget) {
    if (state) {
        switch (state->kind) {
            case SiteCase::live: return style::green();
            case SiteCase::building: return style::yellow();
            case SiteCase::failed: return style::red();
            default: break;
        }
    }
    return style::secondary(widget);
}

// A grouped-form section: a header above a rounded panel of rows, a footer below.
struct Section {
    // The outer holder, which the caller adds to a page. Its own layout holds the header and the
    // panel, so a widget added there lands below the panel.
    QWidget* widget;
    // The layout inside the panel, which the caller fills.
    QVBoxLayout* rows;
};

// Builds the frame of a section and leaves the rows to the caller. An empty header adds no title
// at all. The title's object name is derived from the section's: "introCost" gives
// "introCostHeader".
Section section(const QString& header, QWidget* parent, const char* name) {
    auto* holder = new QWidget(parent);
    holder->setObjectName(name);
    auto* layout = column(holder, 6);
    if (!header.isEmpty()) {
        auto* title = new QLabel(header, holder);
        title->setObjectName(QString::fromUtf8(name) + "Header");
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        style::setTextColor(title, style::secondary(holder));
        layout->addWidget(title);
    }
    auto* panel = new QFrame(holder);
    panel->setObjectName("formPanel");
    panel->setFrameShape(QFrame::StyledPanel);
    auto* rows = column(panel, 10, 12);
    layout->addWidget(panel);
    return {holder, rows};
}

}  // namespace

// The base of the about and pricing addresses, which only append a path to it; the dashboard lives
// on a host of its own.
QString QMNimbrostView::homeURL() { return QStringLiteral("https://") + webHost(); }
QString QMNimbrostView::aboutURL() { return homeURL() + QStringLiteral("/about"); }
QString QMNimbrostView::pricingURL() { return homeURL() + QStringLiteral("/pricing"); }
QString QMNimbrostView::dashboardURL() {
    return QStringLiteral("https://") + QString::fromUtf8(QMHostingEndpoints::dashboardHost);
}

QMNimbrostView::QMNimbrostView(QMAppViewModel* appVM, QWidget* parent)
    : QWidget(parent), appVM_(appVM), account_(QMHostingViewEnvironment::current().theAccount()) {
    setObjectName("nimbrostView");
    auto* layout = column(this, 0);
    layout->addWidget(makeHeader());
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("nimbrostForm");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    layout->addWidget(scroll_, 1);
    accountSection_ = new QMNimbrostAccountSection(account_, this);

    // A new or removed key can switch the face and is part of what decides whether the sites need
    // checking, so this goes through the full refresh.
    connect(&account_, &QMNimbrostAccount::apiKeyChanged, this, &QMNimbrostView::refresh);
    // The lookup at start may end with no key, which changes no key.
    connect(&account_, &QMNimbrostAccount::stateChanged, this, [this] {
        // Each body remembers whether it was built during a lookup. Comparing that with the
        // account's present answer rebuilds only when the lookup has begun or ended since; other
        // state changes leave the body as it is.
        if (auto* body = scroll_->widget();
            body && body->property("checkingKeyring").toBool() != account_.isCheckingKeyring())
            rebuildBody();
    });
    if (appVM_) {
        connect(appVM_, &QMAppViewModel::projectsChanged, this, &QMNimbrostView::refresh);
        connect(appVM_, &QMAppViewModel::sidebarLayoutChanged, this, &QMNimbrostView::refresh);
        // Reachability only enables or disables buttons in the rows, so a rebuild is enough and no
        // background work has to start.
        connect(appVM_, &QMAppViewModel::unreachableProjectIDsChanged, this, &QMNimbrostView::rebuildBody);
    }
    // Both calls use the header widgets, the scroll area and the account section, so they must
    // come after all of those exist. Background work waits for showEvent().
    rebuildBody();
    refreshHeader();
}

QMNimbrostView::~QMNimbrostView() = default;

// ---------------------------------------------------------------------------
// Lists and keys

std::vector<QMProject> QMNimbrostView::sidebarOrderedProjects() const {
    // Walks the sidebar's order and looks each id up among the projects. An id without a project
    // is skipped, and a project whose id is not in the order is left out, so both lists on the
    // page follow the sidebar. Without an app model the result is empty.
    std::vector<QMProject> ordered;
    if (!appVM_) return ordered;
    const auto& projects = appVM_->projects();
    for (const auto& id : appVM_->sidebarLayout().displayOrderIDs())
        for (const auto& project : projects)
            if (project.id == id) {
                ordered.push_back(project);
                break;
            }
    return ordered;
}

std::vector<QMProject> QMNimbrostView::published() const {
    std::vector<QMProject> list;
    // The loop runs over a fresh vector of copies, so moving elements out of it leaves the model's
    // projects intact.
    for (auto& project : sidebarOrderedProjects())
        if (project.isPublished()) list.push_back(std::move(project));
    return list;
}

// Projects whose folder carries a platform marker are left out too, so a project can be in neither
// list. The marker set is filled in the background; until a reading has finished, such a project
// can still be listed, and the rebuild after the reading removes it.
std::vector<QMProject> QMNimbrostView::unpublished() const {
    std::vector<QMProject> list;
    for (auto& project : sidebarOrderedProjects())
        if (!project.isPublished() && !platformProjectIDs_.contains(project.id)) list.push_back(std::move(project));
    return list;
}

// Joins everything a status check depends on, so that comparing two strings tells whether a new
// check is due. The first field is "true" when no account is connected. Connected, with the
// subdomains "blog" and "shop" and two manual checks so far, it gives "false|blog,shop|2".
std::string QMNimbrostView::statusKey() const {
    std::string subdomains;
    for (const auto& project : published()) {
        if (!subdomains.empty()) subdomains += ",";
        subdomains += *project.publishedSubdomain;
    }
    return std::string(account_.isConnected() ? "false" : "true") + "|" + subdomains + "|" +
           std::to_string(checkGeneration_);
}

// Raising the generation changes the status key, for example from "false|blog|0" to
// "false|blog|1", so refresh() starts a new check although the account and the sites are the same.
void QMNimbrostView::checkAgain() {
    ++checkGeneration_;
    refresh();
}

// ---------------------------------------------------------------------------
// Background work

void QMNimbrostView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A status key contains at least its two separators and so never equals an empty string.
    // Clearing the remembered keys therefore makes refresh() start both jobs again each time the
    // page is shown. Qt has already marked the widget visible at this point, which refresh()
    // requires.
    runningStatusKey_.clear();
    runningMarkerKey_.clear();
    refresh();
}

void QMNimbrostView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The page's work ends when it goes away and starts again when it appears.
    statusCheck_ = {};
    // Results still on their way carry the old run numbers and are dropped when they arrive. The
    // marker thread itself is not stopped, only its answer is ignored. Since an outdated run may
    // no longer clear the checking flag, it is cleared here.
    ++statusRun_;
    ++markerRun_;
    isChecking_ = false;
    runningStatusKey_.clear();
    runningMarkerKey_.clear();
}

// The common entry point after a change. It starts background work only on a visible page and only
// for changed inputs, but redraws the body and the header in either case. Both jobs redraw by
// themselves when they finish, so nothing here waits for them.
void QMNimbrostView::refresh() {
    if (isVisible()) {
        // The marker reading depends only on the project folders, so their paths, one per line,
        // serve as its key. Adding, removing, moving or reordering a project changes it.
        std::string markerKey;
        if (appVM_)
            for (const auto& project : appVM_->projects()) markerKey += project.path.string() + '\n';
        if (markerKey != runningMarkerKey_ || runningMarkerKey_.empty()) {
            runningMarkerKey_ = markerKey.empty() ? std::string("\n") : markerKey;
            startMarkerReading();
        }
        // The key is remembered before the check starts, so further refreshes with the same inputs
        // leave a running check alone instead of cancelling and repeating it.
        if (const auto key = statusKey(); key != runningStatusKey_) {
            runningStatusKey_ = key;
            startStatusCheck();
        }
    }
    rebuildBody();
    refreshHeader();
}

// Checks all published sites side by side and replaces the known results in one go. It copies the
// key, the ids and the subdomains up front, so later changes in the model do not affect a check
// under way.
void QMNimbrostView::startStatusCheck() {
    // Taken before the early return below, so that a previous run becomes outdated even when no
    // new one starts.
    const std::uint64_t run = ++statusRun_;
    const std::string key = account_.apiKey();
    std::vector<std::pair<QMUUID, std::string>> targets;
    // The dereference relies on published() returning only projects that have a subdomain.
    for (const auto& project : published()) targets.emplace_back(project.id, *project.publishedSubdomain);
    // With no targets the wait in the coroutine would have no handler to end it, so this case must
    // not get that far. Earlier results are dropped as well, because they belong to an account or
    // to sites that are no longer there.
    if (key.empty() || targets.empty()) {
        statusCheck_ = {};
        sites_.clear();
        // Nothing runs any more, so nothing is being checked.
        isChecking_ = false;
        return;
    }
    isChecking_ = true;
    QPointer<QMNimbrostView> self(this);
    // Everything the coroutine needs is passed as a parameter, not captured. Parameters are copied
    // into the coroutine's frame, while captures would stay in this local lambda object, which is
    // gone once the function returns and the coroutine is still suspended.
    auto check = [](QPointer<QMNimbrostView> self, QMHostingClient client,
                    std::vector<std::pair<QMUUID, std::string>> targets) -> qm::async<void> {
        // Shared by the coroutine and the handlers of the single checks. Each handler holds a
        // reference, so the storage stays valid for late ones even if the waiting coroutine has
        // already ended.
        struct Gathered {
            std::map<QMUUID, QMPublishedSite> sites;
            std::size_t remaining = 0;
            QMOneShot<void> done;
        };
        auto gathered = std::make_shared<Gathered>();
        // Set to the full number before the first check is spawned, so an early finisher cannot
        // bring it to zero too soon. Three targets count 3, 2, 1, 0, and only the last handler
        // wakes the waiter.
        gathered->remaining = targets.size();
        auto executor = co_await boost::asio::this_coro::executor;
        for (const auto& [id, subdomain] : targets) {
            // A check that ends with an exception still calls the handler, with a default site in
            // place of a result. The exception is ignored on purpose of the count: without the
            // decrement the wait below would not end.
            boost::asio::co_spawn(executor, QMPublishedSite::check(subdomain, client),
                                  [gathered, id](std::exception_ptr, QMPublishedSite site) {
                                      gathered->sites[id] = std::move(site);
                                      if (--gathered->remaining == 0) gathered->done.succeed();
                                  });
        }
        // The page's map is replaced only after the last check has reported, so rows never show a
        // mixture of old and new results.
        co_await gathered->done.wait();
        // The page may have been destroyed during the wait, and the guarded pointer is then null.
        if (!self) co_return;
        self->sites_ = gathered->sites;
    };
    // Replacing the task cancels the previous run; only this run, the latest,
    // may clear the checking state when it ends.
    statusCheck_ = QMTask::spawn(check(self, QMHostingViewEnvironment::current().client(key), std::move(targets)),
                                 [self, run] {
                                     if (!self || self->statusRun_ != run) return;
                                     // The flag is cleared before the redraw because both the
                                     // rows' "Checking" text and the header's spinner read it.
                                     self->isChecking_ = false;
                                     self->rebuildBody();
                                     self->refreshHeader();
                                 });
}

// Looks for the platform marker in every project folder on a thread of its own. The thread is
// detached, so neither hiding nor destroying the page waits for it; its result is tied to the page
// only through the guarded pointer and the run number.
void QMNimbrostView::startMarkerReading() {
    const std::uint64_t run = ++markerRun_;
    // Ids and paths are copied here on the GUI thread, so the reading thread does not touch the
    // model.
    std::vector<std::pair<QMUUID, std::filesystem::path>> folders;
    if (appVM_)
        for (const auto& project : appVM_->projects()) folders.emplace_back(project.id, project.path);
    QPointer<QMNimbrostView> self(this);
    // The files are read off the GUI thread; only the finished set comes back.
    std::thread([self, run, folders = std::move(folders)] {
        std::set<QMUUID> marked;
        for (const auto& [id, folder] : folders)
            if (QMPlatformMarker::read(folder)) marked.insert(id);
        // Posted to the application object and not to the page, since the page may be gone by the
        // time the reading ends. The guarded pointer is tested only inside the posted function,
        // back on the GUI thread, where the page cannot vanish between the test and the use.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, run, marked = std::move(marked)] {
                if (!self || self->markerRun_ != run) return;
                // An unchanged set needs no rebuild. The header is not redrawn either way, because
                // its count does not depend on the markers.
                if (self->platformProjectIDs_ == marked) return;
                self->platformProjectIDs_ = marked;
                self->rebuildBody();
            },
            Qt::QueuedConnection);
    }).detach();
}

// Opens the publish sheet over the page's window. Passing git details selects deploying the latest
// commit, passing none selects an ordinary publish. While publishing_ is set, further requests are
// ignored, so a second click does not open a second sheet.
void QMNimbrostView::requestPublish(const QMProject& project, std::optional<QMPublishedSite::Git> git) {
    if (publishing_) return;
    auto mode = git ? QMPublishSheet::Mode::deployLatestCommit(*git) : QMPublishSheet::Mode::publish();
    publishing_ = QMPublishSheet::open(appVM_, project.id, window(), std::move(mode));
}

// ---------------------------------------------------------------------------
// Header

QWidget* QMNimbrostView::makeHeader() {
    // Called once from the constructor. The parts that vary are kept in members, and
    // refreshHeader() shows, hides and fills them later; the title and the home link stay as they
    // are.
    auto* header = new QWidget(this);
    header->setObjectName("nimbrostHeader");
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    row->addWidget(style::symbolLabel("arrow.up.forward.app", palette().color(QPalette::WindowText), "Nimbrost",
                                      style::headline(font()), palette().color(QPalette::WindowText),
                                      "nimbrostTitle", header));
    row->addStretch(1);
    spinner_ = new QProgressBar(header);
    spinner_->setObjectName("nimbrostChecking");
    // An equal minimum and maximum of 0 makes Qt show a busy indicator instead of a percentage.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(32, 8);
    row->addWidget(spinner_);
    checkButton_ = new QPushButton("Check Status", header);
    checkButton_->setObjectName("checkStatusButton");
    connect(checkButton_, &QPushButton::clicked, this, &QMNimbrostView::checkAgain);
    row->addWidget(checkButton_);
    countLabel_ = style::label({}, style::caption(font()), style::secondary(this), "publishedCount", header);
    countLabel_->setWordWrap(false);
    row->addWidget(countLabel_);
    auto* divider = new QFrame(header);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedHeight(14);
    headerDivider_ = divider;
    row->addWidget(divider);
    auto* link = style::link(webHost() + QString::fromUtf8(" \u2197"), homeURL(), style::callout(font()),
                             "nimbrostHomeLink", header);
    link->setToolTip(QStringLiteral("Open ") + webHost() + QStringLiteral(" in your browser"));
    row->addWidget(link);
    return header;
}

// Brings the header in line with the account and the last known lists. Without a connected account
// the status controls disappear. With one, the button stays visible but is disabled during a check
// or when there is nothing to check. The count reads "Nothing published" for 0, "1 published site"
// for 1 and "3 published sites" for 3.
void QMNimbrostView::refreshHeader() {
    const bool connected = account_.isConnected();
    const auto count = published().size();
    spinner_->setVisible(connected && isChecking_);
    checkButton_->setVisible(connected);
    checkButton_->setEnabled(!isChecking_ && count > 0);
    countLabel_->setVisible(connected);
    countLabel_->setText(count == 0 ? QStringLiteral("Nothing published")
                                    : QStringLiteral("%1 published site%2").arg(count).arg(count == 1 ? "" : "s"));
    headerDivider_->setVisible(connected);
}

// ---------------------------------------------------------------------------
// Faces

void QMNimbrostView::rebuildBody() {
    // The account section lives as long as the page; it moves between the faces.
    accountSection_->setParent(this);
    // The section has to leave the old body before that body is deleted, or it would be deleted
    // along with it as a child. It stays hidden until the new face adopts it.
    accountSection_->hide();
    auto* body = new QWidget;
    body->setObjectName("nimbrostBody");
    // Read by the stateChanged handler in the constructor to tell whether this body is out of
    // date.
    body->setProperty("checkingKeyring", account_.isCheckingKeyring());
    auto* layout = column(body, 18, 16);
    // The lookup is tested first, so neither the intro nor the launchpad appears before the lookup
    // has ended.
    layout->addWidget(account_.isCheckingKeyring() ? makeWaiting() : account_.isConnected() ? makeLaunchpad()
                                                                                            : makeIntro());
    layout->addStretch(1);
    // Taking the old body out first keeps setWidget() from deleting it on the spot. The rebuild
    // may have been triggered by a widget inside that body, whose signal is still being delivered,
    // so deletion is left to the event loop.
    if (auto* old = scroll_->takeWidget()) old->deleteLater();
    scroll_->setWidget(body);
}

// Shows just the account section, which presents the state of the lookup itself. Like the other
// faces it is created without a parent and gets one when rebuildBody() adds it to the body's
// layout.
QWidget* QMNimbrostView::makeWaiting() {
    auto* waiting = new QWidget;
    waiting->setObjectName("nimbrostWaiting");
    auto* layout = column(waiting, 18);
    auto account = section({}, waiting, "waitingAccount");
    accountSection_->setParent(account.widget);
    account.rows->addWidget(accountSection_);
    // Changing a widget's parent hides it, so each face has to show the section again after
    // adopting it.
    accountSection_->show();
    layout->addWidget(account.widget);
    return waiting;
}

// The face for a computer without a connected account: the pitch, the steps, the features and the
// cost, with the account section at the end.
QWidget* QMNimbrostView::makeIntro() {
    auto* intro = new QWidget;
    intro->setObjectName("nimbrostIntro");
    auto* layout = column(intro, 18);
    const QColor secondary = style::secondary(this);
    const QFont caption = style::caption(font());

    // Lockup and the pitch.
    {
        auto top = section({}, intro, "introTop");
        auto* lockup = new QWidget(top.widget);
        lockup->setObjectName("nimbrostLockup");
        auto* row = new QHBoxLayout(lockup);
        row->setContentsMargins(0, 6, 0, 0);
        row->setSpacing(18);
        // At 48 the mark is drawn at a scale of 1 and, being above 32, with full detail.
        row->addWidget(new QMNimbrostMark(48, lockup), 0, Qt::AlignVCenter);
        auto* names = new QVBoxLayout;
        names->setSpacing(2);
        QFont titleFont = style::title(font(), 1.6);
        titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
        names->addWidget(style::label("Nimbrost", titleFont, palette().color(QPalette::WindowText), "lockupName",
                                      lockup));
        names->addWidget(style::label("Hosting for server-side Swift, from the people who make Quillmere.",
                                      style::callout(font()), secondary, "lockupTagline", lockup));
        row->addLayout(names, 1);
        top.rows->addWidget(lockup);
        auto* pitch = new QVBoxLayout;
        pitch->setSpacing(6);
        pitch->addWidget(style::label("Put a Vapor app on the internet", style::title(font(), 1.25),
                                      palette().color(QPalette::WindowText), "introHeadline", top.widget));
        pitch->addWidget(style::label(QString::fromUtf8("Publish a project from here and Nimbrost builds it for "
                                                        "Linux, runs it, and serves it over HTTPS \u2014 no "
                                                        "Dockerfile, no server to look after."),
                                      font(), secondary, "introPitch", top.widget));
        top.rows->addLayout(pitch);
        // The lockup row brings a top margin of 6 of its own, so 6 here adds up to the 12 used on
        // the other sides.
        top.rows->setContentsMargins(12, 6, 12, 12);
        layout->addWidget(top.widget);
    }

    // How publishing works.
    {
        auto steps = section("How publishing works", intro, "introSteps");
        // The number serves twice: as part of the row's object name, "introStep2" for the second
        // step, and as the badge's text, written with the digits of the user's locale.
        auto step = [&](int number, const QString& title, const QString& detail) {
            auto* row = new QWidget(steps.widget);
            row->setObjectName(QStringLiteral("introStep%1").arg(number));
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(10);
            auto* badge = new QLabel(QLocale().toString(number), row);
            badge->setAlignment(Qt::AlignCenter);
            // A square of 18 with the corner radius of 9 set below comes out as a circle; the two
            // values have to change together.
            badge->setFixedSize(18, 18);
            QFont bold = caption;
            bold.setBold(true);
            badge->setFont(bold);
            const auto ember = QMBrand::ember();
            badge->setStyleSheet(QStringLiteral("background: rgb(%1,%2,%3); color: white; border-radius: 9px;")
                                     .arg(ember.red())
                                     .arg(ember.green())
                                     .arg(ember.blue()));
            layout->addWidget(badge, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(style::label(title, font(), palette().color(QPalette::WindowText), nullptr, row));
            texts->addWidget(style::label(detail, caption, secondary, nullptr, row));
            layout->addLayout(texts, 1);
            steps.rows->addWidget(row);
        };
        step(1, "Connect your account", "Sign in once with Connect with Nimbrost below.");
        step(2, "Pick an address", QStringLiteral("Choose a subdomain for your app at ") + sitesDomain() + ".");
        step(3, "Publish",
             QStringLiteral("Quillmere packages the project and hands it over. Nimbrost builds it and gives you "
                            "https://<name>.") +
                 sitesDomain() + ".");
        layout->addWidget(steps.widget);
    }

    // What you get.
    {
        auto features = section("What you get", intro, "introFeatures");
        // Takes the detail as a finished widget, so a row can end in a plain label or in one with
        // a link. The widget arrives without a parent, and the row adopts it here and so becomes
        // its owner.
        auto feature = [&](const QString& symbol, const QString& title, QWidget* detail) {
            auto* row = new QWidget(features.widget);
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(10);
            auto* icon = new QLabel(row);
            icon->setPixmap(qm::symbols::pixmap(symbol, style::emberText(this), 16, devicePixelRatioF()));
            layout->addWidget(icon, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(style::label(title, font(), palette().color(QPalette::WindowText), nullptr, row));
            detail->setParent(row);
            texts->addWidget(detail);
            layout->addLayout(texts, 1);
            features.rows->addWidget(row);
        };
        auto plain = [&](const QString& words) { return style::label(words, caption, secondary, nullptr, nullptr); };
        feature("swift", "Linux builds done for you",
                plain(QString::fromUtf8("Your package is compiled and run on Nimbrost\u2019s servers.")));
        feature("lock.shield", "HTTPS included", plain("Certificates and routing are handled for every site."));
        feature("cylinder.split.1x2", "A private PostgreSQL database",
                plain("Optional, provisioned with the app and wired into its environment."));
        // Created with no text because the sentence set below is rich text in which only the last
        // words are a link. Both values go into a single arg() call, so a percent sign followed by
        // a digit in the address would not be taken for a placeholder, and both are escaped for
        // HTML.
        auto* git = style::link({}, dashboardURL(), caption, "introDashboardLink", nullptr);
        git->setWordWrap(true);
        git->setText(QStringLiteral("Re-deploy from here, or connect a repository in <a href=\"%1\">%2</a>.")
                         .arg(dashboardURL().toHtmlEscaped(),
                              QString::fromUtf8("Nimbrost\u2019s web dashboard").toHtmlEscaped()));
        style::setTextColor(git, secondary);
        feature("arrow.triangle.branch", "Deploy from Quillmere or from git", git);
        layout->addWidget(features.widget);
    }

    // Cost.
    {
        auto cost = section("Cost", intro, "introCost");
        cost.rows->addWidget(style::label(
            QString::fromUtf8("Hosting a Vapor app is part of Nimbrost\u2019s Pro plan, which includes one Vapor "
                              "runtime. Need more than one? Extra runtimes are available as an add-on to the plan."),
            font(), palette().color(QPalette::WindowText), "costText", cost.widget));
        cost.rows->addWidget(style::link("See plans and pricing", pricingURL(), font(), "pricingLink", cost.widget));
        cost.rows->addWidget(style::label("Quillmere itself stays free, with or without Nimbrost.", caption, secondary,
                                          "costNote", cost.widget));
        layout->addWidget(cost.widget);
    }

    // The account section comes last, and the wording of the first step, which points to the
    // button "below", depends on that position.
    auto account = section({}, intro, "introAccount");
    accountSection_->setParent(account.widget);
    account.rows->addWidget(accountSection_);
    accountSection_->show();
    layout->addWidget(account.widget);
    return intro;
}

// The face for a connected account: the account section, the published projects, the ones that can
// still be published, and links. The rows are a snapshot of the lists at this moment; later
// changes show up through a rebuild.
QWidget* QMNimbrostView::makeLaunchpad() {
    auto* pad = new QWidget;
    pad->setObjectName("nimbrostLaunchpad");
    auto* layout = column(pad, 18);
    const QColor secondary = style::secondary(this);
    const QFont caption = style::caption(font());

    auto account = section({}, pad, "launchpadAccount");
    accountSection_->setParent(account.widget);
    account.rows->addWidget(accountSection_);
    accountSection_->show();
    layout->addWidget(account.widget);

    auto publishedList = published();
    auto list = section("Published", pad, "publishedSection");
    if (publishedList.empty()) {
        list.rows->addWidget(style::symbolLabel("arrow.up.forward.app", secondary,
                                                "Nothing published yet. Publish a project below, or from its Overview "
                                                "tab.",
                                                font(), secondary, "nothingPublished", list.widget));
    } else {
        for (const auto& project : publishedList) list.rows->addWidget(publishedRow(project, list.widget));
    }
    auto* footer = new QHBoxLayout;
    footer->addWidget(style::label("Logs, rollbacks, domains and billing are in the dashboard.", caption, secondary,
                                   "publishedFooter", list.widget),
                      1);
    footer->addWidget(style::link("Open Dashboard", dashboardURL(), caption, "openDashboardLink", list.widget));
    // Added to the holder's layout and not to the rows, which puts the footer below the panel. The
    // cast relies on section() giving its holder a vertical box layout.
    static_cast<QVBoxLayout*>(list.widget->layout())->addLayout(footer);
    layout->addWidget(list.widget);

    const auto others = unpublished();
    // With nothing left to publish the whole section is omitted, whereas the published list above
    // keeps its panel and shows a hint when empty.
    if (!others.empty()) {
        auto rest = section("Not published", pad, "unpublishedSection");
        for (const auto& project : others) {
            auto* row = new QWidget(rest.widget);
            row->setObjectName("unpublishedRow");
            row->setProperty("projectID", text(project.id.uuidString()));
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->addWidget(style::label(text(project.name), font(), palette().color(QPalette::WindowText),
                                              "unpublishedName", row),
                                 1);
            auto* publish = new QPushButton(QString::fromUtf8("Publish\u2026"), row);
            publish->setObjectName("publishProjectButton");
            // A project listed as unreachable cannot be published. Without an app model there is
            // no such list and the button stays enabled.
            publish->setEnabled(!appVM_ || !appVM_->unreachableProjectIDs().contains(project.id));
            // The project is captured by value because the list it comes from is local to this
            // function, while the button outlives it.
            connect(publish, &QPushButton::clicked, this, [this, project] { requestPublish(project, std::nullopt); });
            rowLayout->addWidget(publish);
            rest.rows->addWidget(row);
        }
        layout->addWidget(rest.widget);
    }

    auto links = section({}, pad, "nimbrostLinks");
    auto* linkRow = new QHBoxLayout;
    linkRow->addWidget(style::link("About Nimbrost", aboutURL(), caption, "aboutLink", links.widget));
    linkRow->addStretch(1);
    linkRow->addWidget(style::link("Plans and Pricing", pricingURL(), caption, "plansLink", links.widget));
    links.rows->addLayout(linkRow);
    layout->addWidget(links.widget);
    return pad;
}

// Builds the grey line under a project's name from the parts that are known: the state, the git
// summary and the time of the last deployment. Without a state the first part is "Checking" during
// a check and is missing otherwise, so the line can be empty.
std::string QMNimbrostView::detail(const std::optional<QMPublishedSiteState>& state, const QMPublishedSite& site) const {
    std::vector<std::string> parts;
    if (!state) {
        if (isChecking_) parts.push_back("Checking\u2026");
    } else if (state->kind == SiteCase::failed && state->failureMessage && !state->failureMessage->empty()) {
        // Used only when the failure has a non-empty message: "Out of memory" becomes "Failed: Out
        // of memory". A failure without one falls through to the state's label.
        parts.push_back("Failed: " + *state->failureMessage);
    } else {
        parts.push_back(state->label());
    }
    if (site.git) parts.push_back(site.git->summary());
    if (site.lastDeployed)
        parts.push_back("deployed " + qm::dateTexts::relative(*site.lastDeployed, qm::date::now()).toStdString());
    std::string line;
    // The separator goes in front of every part but the first, so three parts give two dots and a
    // single part none.
    for (const auto& part : parts) line += (line.empty() ? "" : " \u00b7 ") + part;
    return line;
}

// Combines the project's own record with the result of the last check, if there is one. Until a
// site has been checked, the row is built from the recorded subdomain and deployment time, so it
// appears at once and gains its state with the rebuild after the check.
QWidget* QMNimbrostView::publishedRow(const QMProject& project, QWidget* parent) {
    const std::string subdomain = project.publishedSubdomain.value_or("");
    std::optional<QMPublishedSite> checked;
    if (auto found = sites_.find(project.id); found != sites_.end()) checked = found->second;
    const QMPublishedSite shown = (checked ? *checked : QMPublishedSite::fallback(subdomain, project.lastDeployedAt))
                                      .filling(subdomain, project.lastDeployedAt);
    // Taken only from a real check and left empty for the fallback, so that an unchecked site gets
    // the neutral dot, no tooltip and no claim about its state.
    std::optional<QMPublishedSiteState> state;
    if (checked) state = checked->state;

    auto* row = new QWidget(parent);
    row->setObjectName("publishedRow");
    row->setProperty("projectID", text(project.id.uuidString()));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* dot = new SiteDot(dotColor(state, this), row);
    dot->setObjectName("siteDot");
    dot->setToolTip(state ? qm::outside::rich(state->label()) : QString());
    layout->addWidget(dot, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    nameRow->addWidget(style::label(text(project.name), font(), palette().color(QPalette::WindowText),
                                    "publishedName", row));
    // The address line needs both a label and an address to open; if either is missing the row
    // shows just the name.
    if (auto host = shown.addressLabel(); host && shown.address)
        nameRow->addWidget(style::link(text(*host), text(std::string(shown.address->buffer())),
                                       style::caption(font()), "siteLink", row));
    nameRow->addStretch(1);
    texts->addLayout(nameRow);
    auto* detailLabel = style::label(text(detail(state, shown)), style::caption(font()), style::secondary(this),
                                     "publishedDetail", row);
    // Limits the text to about two lines, so a long failure message does not stretch the row. A
    // line spacing of 16 gives 34.
    detailLabel->setMaximumHeight(detailLabel->fontMetrics().lineSpacing() * 2 + 2);
    texts->addWidget(detailLabel);
    layout->addLayout(texts, 1);

    const bool marked = platformProjectIDs_.contains(project.id);
    const bool unreachable = appVM_ && appVM_->unreachableProjectIDs().contains(project.id);
    auto* action = new QPushButton(shown.git ? QString::fromUtf8("Deploy Latest Commit\u2026")
                                             : QString::fromUtf8("Re-deploy\u2026"),
                                   row);
    action->setObjectName("publishedActionButton");
    // A project with a platform marker cannot be deployed from here in either way. An unreachable
    // folder blocks only the re-deploy: with git details the button stays enabled, without them it
    // is disabled.
    action->setEnabled(!marked && (shown.git || !unreachable));
    // Copied out of the local site value, because the click handler runs long after this function
    // has returned. Whether it holds a value selects the sheet's mode in requestPublish().
    const auto git = shown.git;
    connect(action, &QPushButton::clicked, this, [this, project, git] { requestPublish(project, git); });
    layout->addWidget(action, 0, Qt::AlignVCenter);

    auto* dashboard = new QToolButton(row);
    dashboard->setObjectName("siteDashboardButton");
    dashboard->setAutoRaise(true);
    dashboard->setIcon(QIcon(
        qm::symbols::pixmap("arrow.up.right.square", palette().color(QPalette::Link), 14, devicePixelRatioF())));
    dashboard->setToolTip(qm::outside::rich(QStringLiteral("Open ") + text(subdomain) +
                                            QStringLiteral(" in the Nimbrost dashboard")));
    // The handler keeps just the subdomain and looks up the environment at the moment of the
    // click.
    connect(dashboard, &QToolButton::clicked, this, [subdomain] {
        QMHostingViewEnvironment::current().openServiceURL(QMPublishSheet::dashboardURL(subdomain).toString());
    });
    layout->addWidget(dashboard, 0, Qt::AlignVCenter);
    return row;
}
