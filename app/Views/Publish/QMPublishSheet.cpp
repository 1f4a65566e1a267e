/*
 * Runs the dialog that publishes a project folder to the hosting service or, when mode_ carries a
 * git connection, asks for a deployment of the latest commit. Exactly one of two forms is built;
 * pressing its button creates a QMPublishService, hands it to adopt and starts a detached run that
 * can outlive the sheet. The service's observers then drive the phase view and the console until
 * the run ends. showContent decides what is visible from two facts, whether a key is stored and
 * whether a service is held, so it has to run after either changes.
 */
#include "Views/Publish/QMPublishSheet.hpp"

#include "QMHostingEndpoints.hpp"
#include "Services/Support/QMBrand.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMStepper.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextBoundaryFinder>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

namespace style = qm::hostingStyle;
using Phase = QMPublishService::Phase;
using PhaseCase = Phase::Case;
using Status = QMPublishService::PublishedStatus;

namespace {

// Outer widths of the sheet in pixels, the wide one for when the console has lines. updateWidth
// takes both margins off: 440 leaves 400 for the content and 660 leaves 620.
constexpr int kNarrow = 440;
constexpr int kWide = 660;
constexpr int kMargin = 20;

QString text(const std::string& s) { return QString::fromStdString(s); }

QString sitesDomain() { return QString::fromUtf8(QMHostingEndpoints::sitesDomain); }

// Gives the widget a vertical layout without margins, so that spacing comes from the parent
// layouts alone and nested parts stay flush with each other.
QVBoxLayout* column(QWidget* widget, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A replaced part leaves the sheet at once and is deleted once the event that
// replaced it (perhaps its own button's click) has been handled.
void retire(QWidget* widget) {
    // Hidden before it loses its parent, because a widget without a parent counts as a window of
    // its own.
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Records a finished run on the project as it is now: only the published
// subdomain (when given) and the deployment date change, so edits made while
// the run went on stay; a project removed meanwhile is left alone.
void recordRun(QMAppViewModel* appVM, const QMUUID& projectID, const std::optional<std::string>& subdomain) {
    // The view model may have been destroyed while the run was going on; the callers hold it in a
    // QPointer, which is null by then.
    if (!appVM) return;
    for (const auto& stored : appVM->projects()) {
        if (stored.id != projectID) continue;
        // The whole project is copied and handed back through updateProject, so every field not
        // set here keeps the value it has now.
        QMProject project = stored;
        if (subdomain) project.publishedSubdomain = *subdomain;
        project.lastDeployedAt = qm::date::now();
        try {
            // This is the last step of a detached run, with no caller to handle an exception. The
            // site is live already, so a failure to store the record is only logged and doesn't
            // turn the run into a failed one.
            appVM->updateProject(std::move(project));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Quillmere: the published site of %s couldn't be recorded: %s\n",
                         stored.name.c_str(), error.what());
        }
        return;
    }
}

// Formats the time since the given moment as minutes and two-digit seconds: 65 seconds give
// "1:05". Minutes aren't carried into hours, so 3725 seconds give "62:05". A start that lies in
// the future, as after a change of the system clock, counts as 0.
QString elapsedText(const QMDate& since) {
    const auto seconds =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(qm::date::now() - since).count());
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Formats a moment in the local time zone, with month names and time style from the user's locale
// but the order of the date parts fixed.
QString dateText(const QMDate& date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const auto local = QDateTime::fromMSecsSinceEpoch(ms);
    const QLocale locale;
    // The locale's short time, without seconds.
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // Some locales include seconds even in the short form: "h:mm:ss AP" becomes "h:mm AP". Formats
    // without ":ss" pass through unchanged.
    timeFormat.remove(QStringLiteral(":ss"));
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ") +
           locale.toString(local.time(), timeFormat);
}

}  // namespace

// The order matters: the size picker is filled in this order and its index is used to look up the
// preset again. The first entry is also what selectMatchingPreset shows when nothing matches.
const std::vector<QMPublishSheet::SizePreset>& QMPublishSheet::sizePresets() {
    static const std::vector<SizePreset> presets{
        {"512 MB \u00b7 1 shared CPU", 512, 1, "shared"},
        {"1 GB \u00b7 1 shared CPU", 1024, 1, "shared"},
        {"2 GB \u00b7 2 shared CPUs", 2048, 2, "shared"},
        {"4 GB \u00b7 2 performance CPUs", 4096, 2, "performance"},
        {"8 GB \u00b7 4 performance CPUs", 8192, 4, "performance"},
    };
    return presets;
}

// The code is what goes into the options and the label is what the picker shows. The first entry
// is the one displayed when the current region isn't in the list.
const std::vector<QMPublishSheet::Region>& QMPublishSheet::regions() {
    static const std::vector<Region> all{
        {"iad", "Ashburn, US East"}, {"ord", "Chicago, US"},   {"lax", "Los Angeles, US West"},
        {"lhr", "London, UK"},       {"fra", "Frankfurt, DE"}, {"nrt", "Tokyo, JP"},
        {"syd", "Sydney, AU"},
    };
    return all;
}

// Turns free text into a subdomain: lower case, letters and digits of any script kept, each run of
// other characters collapsed into one dash, none at the start. "  My  Cool App!" becomes
// "my-cool-app-" in the first loop and "my-cool-app" after the trim. Text without a letter or
// digit gives an empty string, which callers have to handle.
std::string QMPublishSheet::sanitize(const std::string& input) {
    const QString lowered = QString::fromStdString(input).toLower();
    QString result;
    int characters = 0;
    bool lastWasDash = false;
    // Walks by grapheme cluster, not by QChar, so a letter with combining marks or a character
    // made of a surrogate pair is kept or replaced as a whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, lowered);
    int start = 0;
    while (start < lowered.size()) {
        finder.setPosition(start);
        int end = finder.toNextBoundary();
        // The finder answers -1 when it has no further boundary; taking the rest of the text keeps
        // the loop moving forward to its end.
        if (end < 0) end = lowered.size();
        const QString cluster = lowered.mid(start, end - start);
        start = end;
        const auto codePoints = cluster.toUcs4();
        // The first code point decides for the whole cluster, so a base letter keeps the combining
        // marks that follow it.
        const bool wordish = !codePoints.isEmpty() && QChar::isLetterOrNumber(codePoints.front());
        if (wordish) {
            result += cluster;
            ++characters;
            lastWasDash = false;
        } else if (characters > 0 && !lastWasDash) {
            result += QLatin1Char('-');
            ++characters;
            lastWasDash = true;
        }
    }
    // Keep the first 63 characters, then drop trailing dashes.
    QString cut;
    int kept = 0;
    // Boundaries are looked up afresh in the result, so the limit counts the same units as
    // characterCount and can't split a cluster. Trimming comes after the cut because the cut may
    // leave a dash at the end: if the 63rd character is a dash, 62 remain.
    QTextBoundaryFinder again(QTextBoundaryFinder::Grapheme, result);
    start = 0;
    while (start < result.size() && kept < 63) {
        again.setPosition(start);
        int end = again.toNextBoundary();
        if (end < 0) end = result.size();
        cut += result.mid(start, end - start);
        start = end;
        ++kept;
    }
    while (cut.endsWith(QLatin1Char('-'))) cut.chop(1);
    return cut.toStdString();
}

// Length as a reader sees it, in grapheme clusters rather than bytes or QChars: "é" counts as 1
// although it takes two bytes in UTF-8. The length checks on subdomains go through here. Empty
// text gives 0.
int QMPublishSheet::characterCount(const std::string& value) {
    const QString characters = text(value);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, characters);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

// The suggestion for a project that has no published subdomain yet. "!!!" leaves nothing after
// sanitize and becomes "my-app", "Go" is only two characters and becomes "go-app", and "Blog"
// becomes "blog".
std::string QMPublishSheet::defaultSubdomain(const std::string& name) {
    const std::string sanitized = sanitize(name);
    if (sanitized.empty()) return "my-app";
    return characterCount(sanitized) <= 2 ? sanitized + "-app" : sanitized;
}

// The site's page on the dashboard. Strict parsing rejects an address that the subdomain makes
// malformed, and the dashboard's front page is returned then, so a link built from this still has
// somewhere to go.
QUrl QMPublishSheet::dashboardURL(const std::string& subdomain) {
    const QString host = QString::fromUtf8(QMHostingEndpoints::dashboardHost);
    const QUrl site(QStringLiteral("https://") + host + QStringLiteral("/sites/") + text(subdomain), QUrl::StrictMode);
    if (site.isValid() && !site.host().isEmpty()) return site;
    return QUrl(QStringLiteral("https://") + host);
}

QString QMPublishSheet::unverifiedMessage(QMPublishService::UnverifiedReason reason) {
    switch (reason) {
        case QMPublishService::UnverifiedReason::keyRejected:
            return QStringLiteral(
                "Couldn't verify \u2014 your API key was rejected. Connect again from Nimbrost in the sidebar.");
        case QMPublishService::UnverifiedReason::unreachable:
            return QStringLiteral("Couldn't verify \u2014 Nimbrost is unreachable. Check your connection.");
    }
    // Reached only by a value outside the listed cases. Without a default label, compilers can
    // warn when a new reason is added and has no message here.
    return {};
}

// Tells the lines that begin a stage of the log, which feedConsole colours differently. The
// trailing space counts: "==> Building" matches, "==>Building" doesn't.
bool QMPublishSheet::isStageMarker(const std::string& line) { return line.starts_with("==> "); }

// Creates and shows a sheet for the project as the view model holds it now. The result is null
// without a view model or when no project has this id. The sheet deletes itself when closed, so
// callers should hold the pointer in a QPointer and not delete it themselves.
QMPublishSheet* QMPublishSheet::open(QMAppViewModel* appVM, const QMUUID& projectID, QWidget* parent, Mode mode) {
    if (!appVM) return nullptr;
    for (const auto& project : appVM->projects()) {
        if (project.id != projectID) continue;
        auto* sheet = new QMPublishSheet(appVM, project, std::move(mode), parent);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // With a parent only that window is blocked; without one there is no window to attach to,
        // so the whole application is.
        sheet->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        sheet->show();
        return sheet;
    }
    return nullptr;
}

QMPublishSheet::QMPublishSheet(QMAppViewModel* appVM, QMProject project, Mode mode, QWidget* parent)
    : QDialog(parent),
      appVM_(appVM),
      account_(QMHostingViewEnvironment::current().theAccount()),
      project_(std::move(project)),
      mode_(std::move(mode)) {
    setObjectName("publishSheet");
    // A recorded subdomain is taken exactly as stored, since it names an existing site; only a
    // suggestion goes through sanitize.
    subdomain_ = project_.publishedSubdomain ? *project_.publishedSubdomain : defaultSubdomain(project_.name);
    database_ = QMPublishService::usesDatabase(project_.path);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    root->setSpacing(16);
    // The dialog takes its size from the layout and can't be resized by hand. That is why
    // updateWidth sets the width on the content widget and not on the dialog.
    root->setSizeConstraint(QLayout::SetFixedSize);
    // The presence of a git connection in the mode is the only switch between the two uses of the
    // sheet. It decides the title, the form and the wording of the results.
    const bool publishing = !mode_.git;
    setWindowTitle(publishing ? "Publish to Nimbrost" : "Deploy Latest Commit");
    root->addWidget(style::symbolLabel(publishing ? "arrow.up.forward.app" : "arrow.triangle.branch",
                                       style::emberText(this),
                                       publishing ? "Publish to Nimbrost" : "Deploy Latest Commit",
                                       style::headline(font()), style::emberText(this), "publishTitle", this));
    root->addWidget(divider(this));
    auto* content = new QWidget(this);
    content->setObjectName("publishContent");
    contentLayout_ = column(content, 0);
    root->addWidget(content);

    if (publishing) {
        form_ = makeForm();
        contentLayout_->addWidget(form_);
    } else {
        deployForm_ = makeDeployForm();
        contentLayout_->addWidget(deployForm_);
    }
    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    // The label is only there while a phase view with a running time is shown, and
    // rebuildPhaseView replaces it often, so each tick checks what still exists before it writes.
    connect(clock_, &QTimer::timeout, this, [this] {
        if (elapsed_ && service_ && service_->phaseStartedAt())
            elapsed_->setText(elapsedText(*service_->phaseStartedAt()));
    });

    // The key may arrive or go while the sheet is open, for example when a sign-in finishes in the
    // browser. The check is repeated because its client is made with the key of the moment.
    connect(&account_, &QMNimbrostAccount::apiKeyChanged, this, [this] {
        showContent();
        if (form_) runStatusCheck();
    });
    // Progress and errors of a sign-in appear only in the missing-key view, so with a key stored
    // there is nothing to rebuild.
    connect(&account_, &QMNimbrostAccount::stateChanged, this, [this] {
        if (apiKey().empty()) rebuildMissingKey();
    });
    showContent();
    if (form_) runStatusCheck();
}

// The observer captures this sheet while a detached run may still hold the service. Without the
// removal, the next change of phase would call into a destroyed object.
QMPublishSheet::~QMPublishSheet() {
    // The run goes on without the sheet.
    if (service_) service_->observers().remove(serviceObserver_);
}

std::string QMPublishSheet::apiKey() const { return account_.apiKey(); }

// What the latest finished check found on the server. It is empty while a check is under way,
// because runStatusCheck clears the status before it starts.
std::optional<QMPublishService::PublishedInfo> QMPublishSheet::confirmedInfo() const {
    if (publishedStatus_ && publishedStatus_->kind == Status::Case::published) return publishedStatus_->info;
    return std::nullopt;
}

std::optional<QMPublishService::UnverifiedReason> QMPublishSheet::unverifiedReason() const {
    if (publishedStatus_ && publishedStatus_->kind == Status::Case::unverified) return publishedStatus_->reason;
    return std::nullopt;
}

// True when the server confirms the site, or when the project's own record names the subdomain now
// in the field. The second part works without any answer: a project recorded as "blog" counts as a
// republish offline too, until the field is changed to "blog2".
bool QMPublishSheet::isRepublish() const {
    if (confirmedInfo()) return true;
    return project_.isPublished() && *project_.publishedSubdomain == subdomain_;
}

bool QMPublishSheet::showsConsole() const { return service_ && !service_->consoleOutput().empty(); }

// Takes each edit of the field, shows its sanitized form and starts a new check if the value
// really changed.
void QMPublishSheet::setSubdomain(const std::string& value) {
    const std::string sanitized = sanitize(value);
    // Writing only on a difference keeps the cursor and selection still during ordinary typing.
    // setText doesn't emit textEdited, so this can't call itself again.
    if (subdomainField_ && subdomainField_->text().toStdString() != sanitized) {
        const int cursor = subdomainField_->cursorPosition();
        subdomainField_->setText(text(sanitized));
        // setText moves the cursor to the end, so the old position is restored, limited to the new
        // length: pasting "My Shop!" leaves the cursor at 8, and "my-shop" allows at most 7.
        subdomainField_->setCursorPosition(std::min<int>(cursor, subdomainField_->text().size()));
    }
    if (sanitized == subdomain_) return;
    subdomain_ = sanitized;
    runStatusCheck();
}

// Asks the server whether the subdomain is published and whether it deploys from git. The old
// answers are cleared and the form redrawn before anything else, so it never shows one subdomain's
// result beside another's name, even when the check below isn't started.
void QMPublishSheet::runStatusCheck() {
    publishedStatus_.reset();
    gitConnection_.reset();
    statusCheck_ = {};
    updateForm();
    const std::string key = apiKey();
    const std::string subdomain = subdomain_;
    if (key.empty() || characterCount(subdomain) < static_cast<int>(QMPublishService::shortestSubdomain)) return;
    const auto pause = QMHostingViewEnvironment::current().statusCheckPause;
    auto client = QMHostingViewEnvironment::current().client(key);
    QPointer<QMPublishSheet> self(this);
    // The coroutine captures nothing and takes everything as parameters. Its frame keeps copies of
    // parameters, while captures would live in the lambda object, which is gone once this function
    // returns.
    auto check = [](QPointer<QMPublishSheet> self, QMHostingClient client, std::string subdomain,
                    std::chrono::milliseconds pause) -> qm::async<void> {
        // Every keystroke that changes the name comes through here, so the pause comes before the
        // requests and lets quick typing settle first.
        co_await qm::gui::sleep(pause);
        QMPublishService service(client, QMProjectPackager());
        auto status = co_await service.publishedStatus(subdomain);
        auto git = co_await service.gitConnection(subdomain);
        // Checked after both answers are in and before either is stored, so a check that was
        // cancelled in between leaves the newer one's state alone. The sheet itself may also have
        // been closed during the requests, hence the second test.
        if (co_await qm::gui::isCancelled()) co_return;
        if (!self) co_return;
        self->publishedStatus_ = status;
        self->gitConnection_ = git;
        self->updateForm();
    };
    statusCheck_ = QMTask::spawn(check(self, std::move(client), subdomain, pause));
}

// Makes the given service the one the sheet shows, or returns to the form when given null. The old
// observer is removed first because serviceObserver_ is only valid for the service that issued it.
// The console is replaced too, so that one run's log doesn't continue into the next.
void QMPublishSheet::adopt(std::shared_ptr<QMPublishService> service) {
    if (service_) service_->observers().remove(serviceObserver_);
    service_ = std::move(service);
    if (console_) {
        retire(console_);
        console_ = nullptr;
    }
    if (service_) {
        makeConsole();
        // Log lines arrive far more often than other changes, so they are added to the existing
        // console; anything else rebuilds the phase view.
        serviceObserver_ = service_->observers().add([this](QMPublishService::Property property) {
            if (property == QMPublishService::Property::consoleOutput) {
                updateConsole();
            } else {
                rebuildPhaseView();
            }
        });
    }
    showContent();
}

// One publish of the project folder (after resetting a stuck deployment when
// asked); a success is recorded on the project as it is by then.
static qm::async<void> publishRun(std::shared_ptr<QMPublishService> service, bool resetFirst,
                                  std::filesystem::path folder, std::string subdomain, QMServerOptions options,
                                  bool database, QPointer<QMAppViewModel> appVM, QMUUID projectID) {
    // Both calls share this one service, so the phase tested below belongs to whichever was made.
    // A failure isn't thrown to the caller here but shows in the phase.
    if (resetFirst)
        co_await service->cancelAndRepublish(folder, subdomain, options, database);
    else
        co_await service->publish(folder, subdomain, options, database);
    // The subdomain and id are the values from when the run started, so what is recorded is the
    // name that was really published.
    if (service->phase().kind == PhaseCase::succeeded) recordRun(appVM, projectID, subdomain);
}

// The service is adopted before the run is spawned, so the sheet is already observing when the
// first phase is set. Detaching the task, with the service shared between sheet and run, lets
// publishing finish after the sheet closes.
void QMPublishSheet::startPublish() {
    auto service =
        std::make_shared<QMPublishService>(QMHostingViewEnvironment::current().client(apiKey()), QMProjectPackager());
    adopt(service);
    QMTask::spawn(publishRun(service, false, project_.path, subdomain_, options_, database_, appVM_, project_.id))
        .detach();
}

void QMPublishSheet::startDeployLatestCommit() {
    auto service =
        std::make_shared<QMPublishService>(QMHostingViewEnvironment::current().client(apiKey()), QMProjectPackager());
    adopt(service);
    auto run = [](std::shared_ptr<QMPublishService> service, std::string subdomain, QPointer<QMAppViewModel> appVM,
                  QMUUID projectID) -> qm::async<void> {
        co_await service->deployLatestCommit(subdomain);
        // No subdomain is passed, so only the deployment date changes; deploying a commit doesn't
        // move the site to another name.
        if (service->phase().kind == PhaseCase::succeeded) recordRun(appVM, projectID, std::nullopt);
    };
    QMTask::spawn(run(service, subdomain_, appVM_, project_.id)).detach();
}

// Keeps the service of the failed run instead of adopting a new one, so observer and console stay
// connected and the log carries on in the same view.
void QMPublishSheet::resetAndRetry() {
    if (!service_) return;
    QMTask::spawn(publishRun(service_, true, project_.path, subdomain_, options_, database_, appVM_, project_.id))
        .detach();
}

// Drops the failed service and returns to the form rather than repeating the run at once, so the
// choices can be changed first. The status is asked for again because the failed attempt may have
// altered what is on the server.
void QMPublishSheet::tryAgain() {
    adopt(nullptr);
    if (form_) runStatusCheck();
}

// Shows one of three states: the missing-key view without a key, the phase view with a key and a
// service, the form with a key and no service. Safe to repeat, as it creates the missing-key view
// only once and otherwise just changes visibility.
void QMPublishSheet::showContent() {
    const bool noKey = apiKey().empty();
    if (noKey && !missingKey_) rebuildMissingKey();
    if (missingKey_) missingKey_->setVisible(noKey);
    const bool running = !noKey && service_;
    if (running)
        rebuildPhaseView();
    else if (phaseView_) {
        retire(phaseView_);
        phaseView_ = nullptr;
        // The label is a child of the view just retired, so the pointer must go with it, and the
        // timer has nothing left to update.
        elapsed_ = nullptr;
        clock_->stop();
    }
    if (form_) form_->setVisible(!noKey && !service_);
    if (deployForm_) deployForm_->setVisible(!noKey && !service_);
    updateWidth();
}

// The wide layout is for log lines, which aren't wrapped. It needs a stored key as well, because
// the missing-key view replaces the console and reads better narrow.
void QMPublishSheet::updateWidth() {
    const int width = showsConsole() && !apiKey().empty() ? kWide : kNarrow;
    if (auto* content = findChild<QWidget*>("publishContent")) content->setFixedWidth(width - 2 * kMargin);
    adjustSize();
}

// ---------------------------------------------------------------------------
// Forms

QWidget* QMPublishSheet::makeForm() {
    auto* form = new QWidget(this);
    form->setObjectName("publishForm");
    auto* layout = column(form, 16);

    auto* block = new QWidget(form);
    auto* blockLayout = column(block, 4);
    auto* heading = new QLabel("Subdomain", block);
    QFont bold = font();
    bold.setBold(true);
    heading->setFont(bold);
    blockLayout->addWidget(heading);
    subdomainField_ = new QLineEdit(text(subdomain_), block);
    subdomainField_->setObjectName("subdomainField");
    subdomainField_->setPlaceholderText("subdomain");
    // textEdited is emitted for the user's edits only, not for the sanitized text that
    // setSubdomain writes back.
    connect(subdomainField_, &QLineEdit::textEdited, this, [this](const QString& t) { setSubdomain(t.toStdString()); });
    blockLayout->addWidget(subdomainField_);
    statusLine_ = new QWidget(block);
    statusLine_->setObjectName("subdomainStatus");
    // Only an empty layout for now. updateForm fills the status line and the git row; the
    // constructor reaches it through runStatusCheck once form_ is set.
    column(statusLine_, 0);
    blockLayout->addWidget(statusLine_);
    layout->addWidget(block);

    gitRow_ = new QWidget(form);
    gitRow_->setObjectName("publishGitRow");
    gitRow_->setAttribute(Qt::WA_StyledBackground);
    const auto ember = QMBrand::ember();
    gitRow_->setStyleSheet(QStringLiteral("#publishGitRow { background: rgba(%1,%2,%3,8%); border-radius: 8px; }")
                               .arg(ember.red())
                               .arg(ember.green())
                               .arg(ember.blue()));
    auto* gitLayout = new QHBoxLayout(gitRow_);
    gitLayout->setContentsMargins(10, 10, 10, 10);
    gitLayout->setSpacing(6);
    layout->addWidget(gitRow_);

    optionsToggle_ = new QToolButton(form);
    optionsToggle_->setObjectName("serverOptionsToggle");
    optionsToggle_->setText("Server options");
    optionsToggle_->setFont(bold);
    optionsToggle_->setCheckable(true);
    optionsToggle_->setArrowType(Qt::RightArrow);
    optionsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    optionsToggle_->setAutoRaise(true);
    layout->addWidget(optionsToggle_);
    serverOptions_ = makeServerOptions();
    serverOptions_->hide();
    layout->addWidget(serverOptions_);
    connect(optionsToggle_, &QToolButton::toggled, this, [this](bool on) {
        optionsToggle_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        // A filled combo box starts at its first entry, whatever the options hold, so the pickers
        // are matched to the options each time before they are shown.
        if (on) selectMatchingPreset();
        serverOptions_->setVisible(on);
        updateWidth();
    });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton("Cancel", form);
    cancel->setObjectName("publishCancelButton");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    publishButton_ = new QPushButton("Publish", form);
    publishButton_->setObjectName("publishButton");
    // Lets Return in the subdomain field press this button.
    publishButton_->setDefault(true);
    style::makeProminent(publishButton_);
    connect(publishButton_, &QPushButton::clicked, this, &QMPublishSheet::startPublish);
    buttons->addWidget(publishButton_);
    layout->addLayout(buttons);
    return form;
}

QWidget* QMPublishSheet::makeServerOptions() {
    auto* box = new QWidget(this);
    box->setObjectName("serverOptions");
    auto* layout = column(box, 10);
    layout->setContentsMargins(0, 4, 0, 0);
    // Puts a control and its explanation together with a spacing of 1, so the text reads as
    // belonging to the control above it while entries stay 10 apart.
    auto entry = [&](QWidget* control, const QString& explanation, const char* name) {
        auto* holder = new QWidget(box);
        auto* l = column(holder, 1);
        l->addWidget(control);
        l->addWidget(style::label(explanation, style::caption(font()), style::secondary(this), name, holder));
        layout->addWidget(holder);
    };
    auto titled = [&](const QString& title, QWidget* control) {
        auto* row = new QWidget(box);
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(new QLabel(title, row));
        l->addWidget(control, 1);
        return row;
    };

    sizePicker_ = new QComboBox(box);
    sizePicker_->setObjectName("sizePicker");
    for (const auto& preset : sizePresets()) sizePicker_->addItem(QString::fromUtf8(preset.label));
    // activated is emitted for the user's choice only. The index set in selectMatchingPreset
    // therefore doesn't overwrite the options.
    connect(sizePicker_, &QComboBox::activated, this, [this](int index) {
        const auto& preset = sizePresets().at(static_cast<std::size_t>(index));
        options_.memoryMB = preset.memoryMB;
        options_.cpus = preset.cpus;
        options_.cpuKind = preset.cpuKind;
    });
    entry(titled("Size", sizePicker_),
          QString::fromUtf8("How much memory and CPU your app gets. Start small \u2014 move up only if your site is slow "
                            "or runs out of memory under load."),
          "sizeExplanation");

    regionPicker_ = new QComboBox(box);
    regionPicker_->setObjectName("regionPicker");
    // The code travels as item data, so the choice is read and looked up by code and doesn't
    // depend on the wording or position of the label.
    for (const auto& region : regions()) regionPicker_->addItem(QString::fromUtf8(region.label), region.code);
    connect(regionPicker_, &QComboBox::activated, this,
            [this](int index) { options_.region = regionPicker_->itemData(index).toString().toStdString(); });
    entry(titled("Region", regionPicker_),
          "Where your server runs. Pick the location closest to most of your visitors so pages load faster for them.",
          "regionExplanation");

    auto* machinesRow = new QWidget(box);
    auto* machinesLayout = new QHBoxLayout(machinesRow);
    machinesLayout->setContentsMargins(0, 0, 0, 0);
    machinesLayout->addWidget(new QLabel("Machines", machinesRow));
    machinesLayout->addStretch(1);
    machinesLabel_ = new QLabel(machinesRow);
    machinesLabel_->setObjectName("machinesLabel");
    style::setTextColor(machinesLabel_, style::secondary(this));
    machinesLayout->addWidget(machinesLabel_);
    // The label beside it shows the count; the stepper only its arrows.
    machines_ = new QMStepper(machinesRow);
    machines_->setObjectName("machinesStepper");
    // Range and value are set before valueChanged is connected below, so building the stepper
    // doesn't write to the options.
    machines_->setRange(1, 10);
    machines_->setSingleStep(1);
    machines_->setValue(options_.machineCount);
    machines_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    machinesLayout->addWidget(machines_);
    // Two or more machines are marked: 3 shows "3 · redundant" and 1 shows "1". The lambda
    // captures only the sheet, because a copy of it stays in the connection after this function
    // returns.
    auto showMachines = [this](int count) {
        machinesLabel_->setText(count >= 2 ? QStringLiteral("%1 \u00b7 redundant").arg(count) : QString::number(count));
    };
    showMachines(options_.machineCount);
    connect(machines_, &QSpinBox::valueChanged, this, [this, showMachines](int count) {
        options_.machineCount = count;
        showMachines(count);
    });
    entry(machinesRow,
          QString::fromUtf8("2 or more keeps your site up if one fails \u2014 high availability. One is plenty for most "
                            "sites."),
          "machinesExplanation");

    auto toggle = [&](const QString& title, const QString& explanation, const char* name, bool value,
                      std::function<void(bool)> write) {
        auto* check = new QCheckBox(title, box);
        check->setObjectName(name);
        // Set before the connection is made, so the starting value isn't written back as though
        // the user had chosen it.
        check->setChecked(value);
        connect(check, &QCheckBox::toggled, this, std::move(write));
        entry(check, explanation, nullptr);
        return check;
    };
    alwaysOn_ = toggle("Always-on",
                       "Without it, an idle site sleeps to save money and the first visitor waits a moment while it "
                       "wakes. Turn on so every request is instant.",
                       "alwaysOnToggle", options_.alwaysOn, [this](bool on) { options_.alwaysOn = on; });
    dedicatedIPv4_ = toggle("Dedicated IPv4",
                            "A fixed IP address that's yours alone. Most sites are fine on the shared one \u2014 only "
                            "needed if a firewall or DNS setup requires a dedicated IP.",
                            "dedicatedIPv4Toggle", options_.dedicatedIPv4,
                            [this](bool on) { options_.dedicatedIPv4 = on; });
    // Starts from what usesDatabase found in the project folder when the sheet was created; from
    // then on the user's choice counts.
    addDatabase_ = toggle("Add a database",
                          "A private Postgres database, connected for you automatically. On by default when your "
                          "project uses Fluent; turn off for a static or stateless site.",
                          "addDatabaseToggle", database_, [this](bool on) { database_ = on; });
    return box;
}

// Moves the two pickers to the entries that match the options. Memory, CPU count and CPU kind all
// have to agree: 2048 MB with 2 shared CPUs selects index 2. Without a match the first entry is
// shown. The options are only read here.
void QMPublishSheet::selectMatchingPreset() {
    int index = 0;
    const auto& presets = sizePresets();
    for (std::size_t i = 0; i < presets.size(); ++i)
        if (presets[i].memoryMB == options_.memoryMB && presets[i].cpus == options_.cpus &&
            options_.cpuKind == presets[i].cpuKind) {
            index = static_cast<int>(i);
            break;
        }
    sizePicker_->setCurrentIndex(index);
    const int region = regionPicker_->findData(text(options_.region));
    regionPicker_->setCurrentIndex(region < 0 ? 0 : region);
}

// Redraws everything in the publish form that depends on the subdomain or the check's answers. It
// can be called at any time, also before an answer is in, and does nothing when the sheet was
// opened to deploy a commit.
void QMPublishSheet::updateForm() {
    if (!form_) return;
    publishButton_->setText(isRepublish() ? "Re-deploy" : "Publish");
    // The same minimum as in runStatusCheck: a name too short to be checked can't be published
    // either.
    publishButton_->setEnabled(characterCount(subdomain_) >= static_cast<int>(QMPublishService::shortestSubdomain));

    // The status line, rebuilt.
    auto* layout = statusLine_->layout();
    // takeAt hands over the layout item but doesn't delete its widget, so both are deleted here;
    // otherwise old labels would stay visible under the new one.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QFont caption = style::caption(font());
    QWidget* line = nullptr;
    // The order of the cases matters. A site known from the project's record is called published
    // even when the server couldn't be asked; the warning appears only when nothing is known about
    // the name. The last case covers both a check still under way and a name that isn't published.
    if (isRepublish()) {
        // The server's date wins over the project's own, as it can include deployments made
        // elsewhere. Without either, the line names the address instead of a date.
        std::optional<QMDate> date = confirmedInfo() ? confirmedInfo()->lastPublished : std::nullopt;
        if (!date) date = project_.lastDeployedAt;
        const QString words = date ? QString::fromUtf8("Already published \u2014 last deployed ") + dateText(*date)
                                   : QStringLiteral("Already published to ") + text(subdomain_) +
                                         QLatin1Char('.') + sitesDomain();
        line = style::symbolLabel("checkmark.seal.fill", style::green(), words, caption, style::secondary(this),
                                  "subdomainStatusLabel", statusLine_);
    } else if (auto reason = unverifiedReason()) {
        line = style::symbolLabel("exclamationmark.triangle.fill", style::orange(), unverifiedMessage(*reason), caption,
                                  style::secondary(this), "subdomainStatusLabel", statusLine_);
    } else {
        line = style::label(QStringLiteral("Publishes to ") +
                                (subdomain_.empty() ? QString::fromUtf8("\u2026") : text(subdomain_)) +
                                QLatin1Char('.') + sitesDomain(),
                            caption, style::secondary(this), "subdomainStatusLabel", statusLine_);
    }
    layout->addWidget(line);

    // The git row.
    auto* gitLayout = gitRow_->layout();
    while (auto* item = gitLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // A hidden row takes no space in the form's layout, so sites without a git connection show no
    // gap.
    gitRow_->setVisible(gitConnection_.has_value());
    if (gitConnection_) {
        const QString words = gitConnection_->repoFullName
                                  ? QStringLiteral("This site deploys from ") + text(*gitConnection_->repoFullName) +
                                        QLatin1Char('.')
                                  : QStringLiteral("This site deploys from GitHub.");
        auto* row = style::symbolLabel("arrow.triangle.branch", style::emberText(this), words, caption,
                                       style::secondary(this), "publishGitText", gitRow_);
        gitLayout->addWidget(row);
        auto* manage = style::link(QString::fromUtf8("Manage \u2197"), dashboardURL(subdomain_).toString(), caption,
                                   "publishGitManageLink", gitRow_);
        // layout() returns the base class, which has no addWidget with stretch and alignment. The
        // cast holds because makeForm gives this row a QHBoxLayout.
        static_cast<QHBoxLayout*>(gitLayout)->addWidget(manage, 0, Qt::AlignVCenter);
    }
    updateWidth();
}

// Requires mode_.git to be set, which the constructor tests before calling. Unlike the publish
// form it shows no server state and so has nothing for updateForm to refresh.
QWidget* QMPublishSheet::makeDeployForm() {
    auto* form = new QWidget(this);
    form->setObjectName("deployForm");
    auto* layout = column(form, 12);
    const auto& git = *mode_.git;
    layout->addWidget(style::label(QStringLiteral("Nimbrost builds the latest commit on ") + text(git.target()) +
                                       QString::fromUtf8(" and puts it live. Nothing is sent from this machine, so only "
                                                         "what you\u2019ve pushed is deployed."),
                                   font(), palette().color(QPalette::WindowText), "deployExplanation", form));
    if (git.deploysOnPush)
        layout->addWidget(style::label(
            "Pushing deploys this site on its own; use this to deploy again without a new commit.",
            style::caption(font()), style::secondary(this), "deployOnPushNote", form));
    auto* row = new QHBoxLayout;
    row->addWidget(style::link("Manage in Dashboard", dashboardURL(subdomain_).toString(), style::caption(font()),
                               "deployDashboardLink", form));
    row->addStretch(1);
    auto* cancel = new QPushButton("Cancel", form);
    cancel->setObjectName("deployCancelButton");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(cancel);
    auto* deploy = new QPushButton("Deploy", form);
    deploy->setObjectName("deployButton");
    deploy->setDefault(true);
    style::makeProminent(deploy);
    connect(deploy, &QPushButton::clicked, this, &QMPublishSheet::startDeployLatestCommit);
    row->addWidget(deploy);
    layout->addLayout(row);
    return form;
}

// ---------------------------------------------------------------------------
// Progress, console and missing key

QWidget* QMPublishSheet::makeConsole() {
    console_ = new QPlainTextEdit(this);
    console_->setObjectName("publishConsole");
    console_->setReadOnly(true);
    console_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The widget drops its oldest lines at this cap by itself. updateConsole reads the number back
    // to avoid queueing lines that would be dropped at once.
    console_->setMaximumBlockCount(static_cast<int>(QMPublishService::consoleCap));
    console_->setFixedHeight(240);
    console_->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(style::caption(font()).pointSizeF());
    console_->setFont(mono);
    console_->setStyleSheet(
        "QPlainTextEdit#publishConsole { background: rgba(0,0,0,4%); border: 1px solid rgba(128,128,128,40%); "
        "border-radius: 6px; padding: 8px; }");
    console_->hide();
    // Zero makes the next updateConsole take all lines the service holds, not just those added
    // since.
    consoleShown_ = 0;
    consoleQueue_.clear();
    clearsConsole_ = false;
    consoleFeedScheduled_ = false;
    return console_;
}

namespace {
// The lines the console takes in one turn of the event loop.
constexpr std::size_t consoleLinesPerTurn = 400;
}  // namespace

// Works out which log lines are new and queues them; feedConsole does the inserting. If 100 were
// shown and the service has appended 103 in total, the last 3 lines are queued. A total lower than
// the count shown means the log began anew, so everything is shown again.
void QMPublishSheet::updateConsole() {
    if (!service_ || !console_) return;
    const auto& lines = service_->consoleOutput();
    const std::uint64_t appended = service_->consoleAppendedCount();
    std::size_t fresh = 0;
    if (consoleShown_ == 0 || appended < consoleShown_) {
        // A new console, or the first lines: show them all.
        console_->clear();
        consoleQueue_.clear();
        clearsConsole_ = false;
        fresh = lines.size();
    } else {
        // Counting appended lines, not lines held, keeps this right once the
        // oldest lines are dropped at the cap.
        fresh = static_cast<std::size_t>(std::min<std::uint64_t>(appended - consoleShown_, lines.size()));
    }
    consoleShown_ = appended;
    // Only what the console keeps is queued: a page of thousands of lines
    // replaces what it shows instead of scrolling through it line by line.
    const auto keeps = static_cast<std::size_t>(std::max(1, console_->maximumBlockCount()));
    fresh = std::min(fresh, keeps);
    consoleQueue_.insert(consoleQueue_.end(), lines.end() - static_cast<std::ptrdiff_t>(fresh), lines.end());
    // A queue this long fills the whole console, so what is on display would scroll out anyway.
    // With room for 1000, 900 waiting and 300 new make 1200: the first 200 are dropped and the
    // console is cleared before the rest goes in.
    if (consoleQueue_.size() >= keeps) {
        consoleQueue_.erase(consoleQueue_.begin(),
                            consoleQueue_.begin() + static_cast<std::ptrdiff_t>(consoleQueue_.size() - keeps));
        clearsConsole_ = true;
    }
    // When a turn is already scheduled it will take these lines as well, in order; feeding now
    // would only do its work early.
    if (fresh > 0 && !consoleFeedScheduled_) feedConsole();
    // The console should be hidden exactly while there are no lines. When the two disagree, as on
    // the first line of a run, the phase view is rebuilt to bring it in or take it out.
    if (lines.empty() != console_->isHidden()) rebuildPhaseView();
}

// Moves up to 400 lines from the queue into the console and schedules itself for the rest, so a
// long log doesn't block the window: 1000 lines take three turns, of 400, 400 and 200.
void QMPublishSheet::feedConsole() {
    if (!console_ || consoleQueue_.empty()) return;
    QTextCharFormat plain;
    plain.setForeground(style::secondary(this));
    QTextCharFormat stage;
    stage.setForeground(style::emberText(this));
    if (clearsConsole_) console_->clear();
    clearsConsole_ = false;
    // One edit for the turn's lines: one layout, not one per line.
    QTextCursor cursor(console_->document());
    // Inserts through a cursor of its own at the end of the document, so the user's selection in
    // the console isn't used or replaced.
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // An empty document already has one block. The first line goes into it; starting a new block
    // would leave a blank line at the top.
    bool first = console_->document()->isEmpty();
    for (std::size_t count = 0; count < consoleLinesPerTurn && !consoleQueue_.empty(); ++count) {
        const auto& line = consoleQueue_.front();
        if (!first) cursor.insertBlock();
        first = false;
        cursor.insertText(text(line), isStageMarker(line) ? stage : plain);
        consoleQueue_.pop_front();
    }
    cursor.endEditBlock();
    // Follow the log while the run goes on; afterwards the list stays where it is.
    if (service_ && service_->phase().isActive()) {
        // Shared by the call now and the one on the next turn, and guarded because the console may
        // be replaced in between.
        auto toBottom = [console = QPointer<QPlainTextEdit>(console_)] {
            if (console) console->verticalScrollBar()->setValue(console->verticalScrollBar()->maximum());
        };
        toBottom();
        // Again once the new lines are laid out.
        QTimer::singleShot(0, console_, toBottom);
    }
    // The rest on the next turns.
    if (!consoleQueue_.empty()) {
        consoleFeedScheduled_ = true;
        // The console is the timer's context object, so the call is dropped if the console is
        // deleted first. The flag is cleared before feeding, since feedConsole may have to
        // schedule another turn.
        QTimer::singleShot(0, console_, [this] {
            consoleFeedScheduled_ = false;
            feedConsole();
        });
    }
}

// Builds the view for the service's current phase from scratch: success, failure, or progress for
// every other phase. It does nothing without a service or key, where showContent shows something
// else.
void QMPublishSheet::rebuildPhaseView() {
    if (!service_ || apiKey().empty()) return;
    // The console keeps its lines and scroll position from view to view.
    if (console_) {
        // Moved back to the sheet before the old view is retired; as a child of that view it would
        // be deleted along with it.
        console_->hide();
        console_->setParent(this);
    }
    if (phaseView_) retire(phaseView_);
    // The old label goes with the old view. The timer starts again only if the new view shows a
    // running time.
    elapsed_ = nullptr;
    clock_->stop();
    phaseView_ = new QWidget(this);
    phaseView_->setObjectName("phaseView");
    contentLayout_->addWidget(phaseView_);
    auto* layout = column(phaseView_, 12);
    const Phase& phase = service_->phase();
    const bool publishing = !mode_.git;
    // Called at a different place in each branch, so the log sits below the message and above any
    // buttons. Without output the console stays a hidden child of the sheet.
    auto addConsole = [&] {
        if (!console_ || service_->consoleOutput().empty()) return;
        console_->setParent(phaseView_);
        layout->addWidget(console_);
        console_->show();
    };

    if (phase.kind == PhaseCase::succeeded) {
        layout->addWidget(style::symbolLabel("checkmark.circle.fill", style::green(),
                                             publishing ? "Published" : "Deployed", style::title(font(), 1.25),
                                             style::green(), "phaseTitle", phaseView_));
        // In a succeeded phase the text is the site's address; in a failed one it is the message
        // to show.
        auto* url = style::label(text(phase.text), style::callout(font()), style::secondary(this), "phaseSiteURL",
                                 phaseView_);
        url->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(url);
        addConsole();
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        auto* done = new QPushButton("Done", phaseView_);
        done->setObjectName("phaseDoneButton");
        connect(done, &QPushButton::clicked, this, &QDialog::accept);
        row->addWidget(done);
        auto* openSite = new QPushButton("Open Site", phaseView_);
        openSite->setObjectName("openSiteButton");
        style::makeProminent(openSite);
        // Reads the address from the service at the click and not from the local phase reference,
        // which is out of scope by then.
        connect(openSite, &QPushButton::clicked, this, [this] {
            if (service_) QMHostingViewEnvironment::current().openServiceURL(text(service_->phase().text));
        });
        row->addWidget(openSite);
        layout->addLayout(row);
    } else if (phase.kind == PhaseCase::failed) {
        layout->addWidget(style::symbolLabel("exclamationmark.triangle.fill", style::orange(),
                                             publishing ? "Publish failed" : "Deploy failed",
                                             style::title(font(), 1.25), style::orange(), "phaseTitle", phaseView_));
        layout->addWidget(
            style::label(text(phase.text), style::callout(font()), style::secondary(this), "phaseMessage", phaseView_));
        addConsole();
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        auto* close = new QPushButton("Close", phaseView_);
        close->setObjectName("phaseCloseButton");
        connect(close, &QPushButton::clicked, this, &QDialog::reject);
        row->addWidget(close);
        // Resetting applies to publishing alone. When deploying a commit, a failure leads back to
        // the form through tryAgain whatever its cause.
        const bool reset = publishing && service_->failedBecauseStuckDeploy();
        // In a button's text a single ampersand marks a shortcut key, so it is doubled to show as
        // "Reset & Retry".
        auto* retry = new QPushButton(reset ? "Reset && Retry" : "Try Again", phaseView_);
        retry->setObjectName("retryButton");
        style::makeProminent(retry);
        if (reset)
            connect(retry, &QPushButton::clicked, this, &QMPublishSheet::resetAndRetry);
        else
            connect(retry, &QPushButton::clicked, this, &QMPublishSheet::tryAgain);
        row->addWidget(retry);
        layout->addLayout(row);
    } else {
        layout->setContentsMargins(0, 8, 0, 8);
        auto* top = new QHBoxLayout;
        top->setSpacing(12);
        auto* spinner = new QProgressBar(phaseView_);
        spinner->setObjectName("phaseSpinner");
        // Equal minimum and maximum turn the bar into a busy indicator, as there is no percentage
        // to show.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(32, 8);
        top->addWidget(spinner, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* labelRow = new QHBoxLayout;
        labelRow->setSpacing(6);
        auto* phaseLabel = style::label(text(phase.label()), font(), style::secondary(this), "phaseLabel", phaseView_);
        phaseLabel->setWordWrap(false);
        labelRow->addWidget(phaseLabel);
        const auto detail = phase.detail();
        // The time is shown only for phases that have a detail text and a known start. The timer
        // runs just for those.
        if (detail && service_->phaseStartedAt()) {
            QFont digits = style::caption(font());
            digits.setStyleHint(QFont::Monospace);
            elapsed_ = style::label(elapsedText(*service_->phaseStartedAt()), digits, style::tertiary(this),
                                    "phaseElapsed", phaseView_);
            labelRow->addWidget(elapsed_);
            clock_->start();
        }
        labelRow->addStretch(1);
        texts->addLayout(labelRow);
        if (detail)
            texts->addWidget(
                style::label(text(*detail), style::caption(font()), style::tertiary(this), "phaseDetail", phaseView_));
        top->addLayout(texts, 1);
        layout->addLayout(top);
        addConsole();
    }
    // A child added to a parent that is already on screen stays hidden until it is shown.
    phaseView_->show();
    updateWidth();
}

// Builds the view shown without a key, again at each change of the account's state, since its text
// and buttons depend on whether the keyring is being read, a sign-in is running or an error came
// back.
void QMPublishSheet::rebuildMissingKey() {
    if (missingKey_) retire(missingKey_);
    missingKey_ = new QWidget(this);
    missingKey_->setObjectName("missingKeyView");
    auto* layout = column(missingKey_, 12);
    // Not known yet is not signed out: the sheet waits for the keyring
    // without offering to connect.
    const bool checking = account_.isCheckingKeyring();
    layout->addWidget(style::label(checking ? QString::fromUtf8(QMNimbrostAccount::checkingKeyringText)
                                            : QString::fromUtf8("Connect your Nimbrost account to publish. Quillmere "
                                                                "works fully without it \u2014 publishing is optional."),
                                   style::callout(font()), style::secondary(this), "missingKeyText", missingKey_));
    if (checking)
        layout->addWidget(style::label(QString::fromUtf8(QMNimbrostAccount::checkingKeyringNote),
                                       style::caption(font()), style::secondary(this), "missingKeyCheckingNote",
                                       missingKey_));
    const auto& state = account_.state();
    if (state.kind == QMNimbrostAccount::State::Kind::error)
        layout->addWidget(
            style::label(text(state.message), style::callout(font()), style::red(), "missingKeyError", missingKey_));
    auto* row = new QHBoxLayout;
    auto* paste = new QPushButton(QString::fromUtf8("Paste a Key Instead\u2026"), missingKey_);
    paste->setObjectName("pasteKeyInsteadButton");
    connect(paste, &QPushButton::clicked, this, [this] {
        // Copied before reject, because closing the sheet sets off its deletion; what follows uses
        // only this copy and no members.
        QPointer<QMAppViewModel> appVM = appVM_;
        reject();
        // The preference for the sidebar entry is set before that entry is selected, so the
        // selection has something to land on.
        QMDefaults::store().set(QMPreferenceStore::Value(true), "qm.showsNimbrostInSidebar");
        if (appVM) appVM->setSidebarSelection(QMSidebarSelection::nimbrost());
    });
    paste->setVisible(!checking);
    row->addWidget(paste);
    row->addStretch(1);
    auto* close = new QPushButton("Close", missingKey_);
    close->setObjectName("missingKeyCloseButton");
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(close);
    const bool connecting = account_.isConnecting();
    // Cancelling is offered only during a sign-in, and the button to connect is disabled for that
    // time, so a second sign-in can't be started over the first.
    if (connecting) {
        auto* cancel = new QPushButton(QStringLiteral("Cancel Sign-In"), missingKey_);
        cancel->setObjectName("missingKeyCancelConnectButton");
        connect(cancel, &QPushButton::clicked, this, [this] { account_.cancelConnecting(); });
        row->addWidget(cancel);
    }
    auto* connectButton = new QPushButton(
        connecting ? QString::fromUtf8("Connecting\u2026") : QStringLiteral("Connect with Nimbrost"), missingKey_);
    connectButton->setObjectName("missingKeyConnectButton");
    connectButton->setEnabled(!connecting);
    connectButton->setVisible(!checking);
    style::makeProminent(connectButton);
    connect(connectButton, &QPushButton::clicked, this, [this] {
        // The sign-in goes on when the sheet closes.
        QMTask::spawn(account_.connectWithNimbrost()).detach();
    });
    row->addWidget(connectButton);
    layout->addLayout(row);
    // Inserted at the top, since the forms are already in this layout and a rebuilt view would
    // otherwise move below them.
    contentLayout_->insertWidget(0, missingKey_);
    // A new view needs its visibility set here, because showContent doesn't run after a rebuild
    // caused by a change of state.
    missingKey_->setVisible(apiKey().empty());
    updateWidth();
}
