/*
 * Shows either the licence gate or the main content of sidebar, detail column and notice bar,
 * which is built once. Until then, pages, split state and unread count given from outside wait in
 * members. The application state drives the rest: a change of selection or projects runs
 * refreshDetail(), which picks a fixed page or a dynamic one, and its parameterless signals start
 * a timer that refreshes the notices. Saved window state is put back in steps, the selection
 * waiting for its projects, and is written at close and at destruction.
 */
#include "Views/Window/QMMainWindow.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Models/Help/QMEULA.hpp"
#include "Models/Help/QMMarkdown.hpp"
#include "Models/Help/QMOnboarding.hpp"
#include "Models/Help/QMWebsite.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "Services/Support/QMBrand.hpp"
#include "Services/Support/QMInstance.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Shell/QMDevFixtures.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "Views/Help/QMEULAGateView.hpp"
#include "Views/Help/QMOnboardingView.hpp"
#include "Views/Notices/QMNoticeBar.hpp"
#include "Views/ProjectDetail/QMProjectDetailView.hpp"
#include "Views/Widgets/QMElidedLabel.hpp"
#include "Views/Common/QMServerBatchButtons.hpp"
#include "Views/Binding/QMStateAction.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"
#include "Views/Sidebar/QMRemoveProjectSheet.hpp"
#include "Views/Sidebar/QMSidebarView.hpp"
#include "Views/Window/QMCATrustOffer.hpp"
#include "Views/Window/QMUpdateAllConfirmation.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QColor secondary(const QPalette& palette) {
    auto c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    return c;
}

// The platform's "content unavailable" form: a large symbol, a title and a
// line of description, centred; `actions` (optional) goes under them.
QWidget* unavailable(const QString& name, const QString& symbol, const QString& title, const QString& description,
                     QLayout* actions = nullptr) {
    auto* page = new QWidget;
    page->setObjectName(name);
    auto* layout = new QVBoxLayout(page);
    // Equal stretches above and below keep the group centred vertically.
    layout->addStretch(1);
    auto* icon = new QLabel(page);
    icon->setObjectName(QStringLiteral("unavailableIcon"));
    icon->setPixmap(qm::symbols::pixmap(symbol, secondary(page->palette()), 44));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* heading = qm::outside::label(title, page);
    heading->setObjectName(QStringLiteral("unavailableTitle"));
    auto font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    auto* detail = qm::outside::label(description, page);
    detail->setObjectName(QStringLiteral("unavailableDescription"));
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    auto palette = detail->palette();
    palette.setColor(QPalette::WindowText, secondary(palette));
    detail->setPalette(palette);
    layout->addWidget(detail);
    if (actions) {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        row->addLayout(actions);
        row->addStretch(1);
        layout->addSpacing(8);
        layout->addLayout(row);
    }
    layout->addStretch(1);
    return page;
}

// The development-state banner: where this build keeps its state, and the
// throwaway test projects.
class ScratchBanner : public QWidget {
public:
    explicit ScratchBanner(QMAppViewModel& appVM, QWidget* parent) : QWidget(parent), appVM_(&appVM) {
        setObjectName(QStringLiteral("scratchBanner"));
        setToolTip(QStringLiteral("This build reads and writes its projects, databases and settings here instead of the "
                                  "installed app\u2019s folder, so the two never touch. Only a release build uses the "
                                  "real one."));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 8, 14, 8);
        row->setSpacing(8);
        auto* icon = new QLabel(this);
        icon->setPixmap(qm::symbols::pixmap(QStringLiteral("testtube.2"), QMBrand::emberText(false), 16));
        row->addWidget(icon);
        auto* title = new QLabel(QStringLiteral("Development state."), this);
        auto font = title->font();
        font.setWeight(QFont::Medium);
        title->setFont(font);
        row->addWidget(title);
        // It names the folder the program runs from.
        auto* instance = qm::outside::label(text(QMInstance::label()), this);
        instance->setObjectName(QStringLiteral("instanceLabel"));
        instance->setStyleSheet(QStringLiteral("QLabel { font-family: monospace; background: rgba(128,128,128,0.18); "
                                               "border-radius: 8px; padding: 2px 6px; }"));
        instance->setToolTip(QStringLiteral("This window\u2019s build and process id \u2014 use it to tell two "
                                            "development instances apart."));
        row->addWidget(instance);
        // The whole width the row leaves it, cut at the head when narrower.
        auto* path = new QMElidedLabel(Qt::ElideLeft, this);
        path->setObjectName(QStringLiteral("stateFolder"));
        path->setFullText(text(QMSupportDirectory::url().string()));
        auto palette = path->palette();
        palette.setColor(QPalette::WindowText, secondary(palette));
        path->setPalette(palette);
        row->addWidget(path, 1);
        auto* add = new QPushButton(QStringLiteral("Add Test Projects"), this);
        add->setObjectName(QStringLiteral("addTestProjects"));
        add->setToolTip(QStringLiteral("Create three throwaway Vapor projects in this state directory."));
        remove_ = new QPushButton(QStringLiteral("Remove Test Projects"), this);
        remove_->setObjectName(QStringLiteral("removeTestProjects"));
        remove_->setToolTip(QStringLiteral("Delete the throwaway projects and their folders. Only touches projects "
                                           "inside this state directory."));
        row->addWidget(add);
        row->addWidget(remove_);
        connect(add, &QPushButton::clicked, this, [this] {
            // One seeding at a time; it waits for the owner of the services.
            if (!appVM_ || (seeding_.isValid() && !seeding_.isFinished())) return;
            // The handle is kept so that the next click can tell whether this run has finished.
            seeding_ = QMTask::spawn(QMStateAction::reporting(
                QMStateAction::notice(*appVM_, "Couldn\u2019t add the test projects."), QMDevFixtures::seed(3, appVM_)));
        });
        connect(remove_, &QPushButton::clicked, this, [this] {
            if (appVM_)
                QMStateAction::run(*appVM_, "Couldn\u2019t remove the test projects.",
                                   [this] { QMDevFixtures::removeAll(*appVM_); });
        });
        QMStateAction::enableOnceSettled(appVM, add);
        connect(&appVM, &QMAppViewModel::projectsChanged, this, &ScratchBanner::refresh);
        refresh();
    }

protected:
    // The tint is picked at each repaint from the window colour's lightness, where below 128 of
    // 255 counts as dark, so a change of theme shows without further code.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const bool dark = palette().color(QPalette::Window).lightness() < 128;
        painter.fillRect(rect(), dark ? QMBrand::emberTintDark() : QMBrand::emberTint());
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawLine(rect().bottomLeft(), rect().bottomRight());
    }

private:
    void refresh() { remove_->setEnabled(appVM_ && QMDevFixtures::count(*appVM_) > 0); }

    QPointer<QMAppViewModel> appVM_;
    QPushButton* remove_ = nullptr;
    QMTask seeding_;
};

}  // namespace

// Builds the gate or the main content, not both: behind a gate, the main content waits for
// acceptAgreement().
QMMainWindow::QMMainWindow(QMAppViewModel& appVM, QMPreferenceStore& settings, QMPreferenceStore& shared,
                           QString agreementVersion, NoticeSources sources, QWidget* parent)
    : QMainWindow(parent),
      appVM_(&appVM),
      settings_(settings),
      shared_(shared),
      agreementVersion_(std::move(agreementVersion)),
      sources_(sources) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Quillmere"));
    pages_ = new QStackedWidget(this);
    setCentralWidget(pages_);
    owner_ = qm::outside::label(this);
    owner_->setObjectName(QStringLiteral("ownerLabel"));
    statusBar()->addWidget(owner_, 1);
    // The message covers the owner label for 15 seconds, after which the label returns: widgets
    // added with addWidget() give way to temporary messages.
    connect(&appVM, &QMAppViewModel::configurationSaveFailed, this,
            [this](const QString& message) { statusBar()->showMessage(message, 15000); });

    if (showsGate()) {
        auto* gate = new QMEULAGateView(QMMarkdown::blocks(QString::fromLatin1(QMEULA::resourceName)),
                                        QMWebsite::privacyURL(), QMWebsite::termsURL(), pages_);
        gate->setObjectName(QStringLiteral("licenceGate"));
        gate->setMinimumSize(860, 620);
        connect(gate, &QMEULAGateView::accepted, this, &QMMainWindow::acceptAgreement);
        gate_ = gate;
        pages_->addWidget(gate_);
        pages_->setCurrentWidget(gate_);
    } else {
        showMainContent();
    }
    resize(1100, 720);
}

// After a normal close this saves a second time. The child widgets can still be read here, as the
// base class deletes them only after this body has run.
QMMainWindow::~QMMainWindow() {
    // At quit the window goes without closing first.
    saveWindowState();
}

void QMMainWindow::closeEvent(QCloseEvent* event) {
    saveWindowState();
    QMainWindow::closeEvent(event);
}

void QMMainWindow::restoreWindowState(QMWindowState state) {
    // Loaded in a statement of its own: the order in which arguments are evaluated is unspecified,
    // so a load written into the call below could run on a `state` already moved from.
    auto saved = state.load();
    restoreWindowState(std::move(state), std::move(saved));
}

// Applies at once what the window can take already, and keeps the rest until its target exists:
// the split for buildMain(), the tab for the first project view, the selection for the projects it
// names. Setting windowState_ is also what switches saving on.
void QMMainWindow::restoreWindowState(QMWindowState state, QMWindowState::Saved saved) {
    windowState_ = std::move(state);
    if (!saved.geometry.isEmpty()) restoreGeometry(saved.geometry);
    if (!saved.split.isEmpty()) {
        if (split_)
            split_->restoreState(saved.split);
        else
            restoredSplit_ = saved.split;
    }
    // restoredTab_ is used up by the first project view; lastTab_ stays, so a run that opens no
    // project saves the same tab again.
    restoredTab_ = saved.tab;
    lastTab_ = saved.tab;
    if (!saved.selection.empty()) restoredSelection_ = saved.selection;
    applyRestoredSelection();
}

// Puts the saved selection back in one go. It runs from restoreWindowState() and again on each
// projectsChanged, until the saved projects are all loaded or a selection made in the meantime
// replaces the saved one.
void QMMainWindow::applyRestoredSelection() {
    if (!restoredSelection_ || !appVM_) return;
    // Something chosen since the start wins over what was chosen last time.
    if (!appVM_->selectedSidebarItems().empty()) {
        restoredSelection_.reset();
        return;
    }
    // All or nothing: with projects A and B saved and only A loaded, this returns and tries again
    // at the next change. Entries that are not projects do not hold it up.
    for (const auto& entry : *restoredSelection_)
        if (auto id = entry.projectIDIfProject())
            if (std::none_of(appVM_->projects().begin(), appVM_->projects().end(),
                             [&](const QMProject& p) { return p.id == *id; }))
                return;  // not loaded yet
    // The member is emptied before the state is told, so a signal that leads back here finds
    // nothing left to restore.
    auto selection = *std::exchange(restoredSelection_, std::nullopt);
    appVM_->setSelectedSidebarItems(std::move(selection));
}

// Saves what is on screen, and falls back to what was restored but not yet applied: a window
// closed at the licence gate keeps the split and tab of last time instead of overwriting them with
// blanks.
void QMMainWindow::saveWindowState() {
    if (!windowState_) return;
    QMWindowState::Saved saved;
    saved.geometry = saveGeometry();
    saved.split = split_ ? split_->saveState() : restoredSplit_;
    // A selection still waiting for its projects is saved again as it was, so quitting before they
    // load does not lose it.
    if (restoredSelection_)
        saved.selection = *restoredSelection_;
    else if (appVM_)
        saved.selection = appVM_->selectedSidebarItems();
    // Only a project view has a tab. On another page, or before the main content exists, the cast
    // gives null and the last known tab stands.
    if (auto* detail = qobject_cast<QMProjectDetailView*>(detailPage())) lastTab_ = detail->selectedTab();
    saved.tab = lastTab_;
    windowState_->save(saved);
}

bool QMMainWindow::showsGate() const {
    if (mainShown_) return false;
    return !QMEULA::isAccepted(QMEULA::acceptedVersion(settings_), agreementVersion_);
}

void QMMainWindow::acceptAgreement() {
    QMEULA::accept(shared_, agreementVersion_, qm::date::now());
    // The window's settings and the shared store can be different domains:
    // the acceptance read back is copied, so the gate gives way at once.
    auto stored = shared_.stringForKey(acceptedVersionKey);
    settings_.set(stored && !stored->empty() ? *stored : agreementVersion_.toStdString(), acceptedVersionKey);
    showMainContent();
    // Emitted last, so that listeners find the main content built and in front.
    Q_EMIT agreementAccepted();
}

void QMMainWindow::showMainContent() {
    // A second run would build another set of widgets and connect the notifications twice.
    if (mainShown_) return;
    mainShown_ = true;
    buildMain();
    pages_->addWidget(main_);
    pages_->setCurrentWidget(main_);
    if (gate_) {
        pages_->removeWidget(gate_);
        // Deleted later, not at once: this can run inside the gate's own accepted signal, and the
        // sender must outlive its emission.
        gate_->deleteLater();
        gate_ = nullptr;
    }
    // The welcome comes up until the developer asks it not to; the
    // notifications are followed only while the main content is shown.
    connect(&QMAppNotificationCenter::shared(), &QMAppNotificationCenter::posted, this, [this](const QString& name) {
        if (name == QLatin1String(showWelcomeName)) showWelcome();
        if (name == QLatin1String(openSettingsName) && openSettings) openSettings();
    });
    // Left to the event loop because the constructor can lead here, before the window has been
    // shown.
    if (QMOnboarding::shouldShow(settings_)) QTimer::singleShot(0, this, &QMMainWindow::showWelcome);
}

void QMMainWindow::showWelcome() {
    // The pointer empties itself when the sheet is deleted on closing, so a request made while the
    // sheet is open only brings it to the front.
    if (welcome_) {
        welcome_->raise();
        return;
    }
    auto* sheet = new QMOnboardingView(this);
    sheet->setObjectName(QStringLiteral("welcomeSheet"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QMOnboardingView::dismissed, this,
            [this](bool dontShowAgain) { QMOnboarding::record(settings_, dontShowAgain); });
    welcome_ = sheet;
    sheet->open();
}

void QMMainWindow::setOwnerText(const QString& value) { owner_->setText(value); }

// The order matters: the detail column gets its built-in pages, then the pages handed in early
// take their places, then the signals are connected, and the first refresh runs once all of these
// are there to be used.
void QMMainWindow::buildMain() {
    main_ = new QWidget(pages_);
    main_->setObjectName(QStringLiteral("mainContent"));
    main_->setMinimumSize(860, 620);
    auto* layout = new QVBoxLayout(main_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (QMSupportDirectory::isScratch()) layout->addWidget(new ScratchBanner(*appVM_, main_));
    noticeBar_ = new QMNoticeBar(main_);
    noticeBar_->setObjectName(QStringLiteral("noticeBar"));
    // The notice centre takes the dismissal when there is one, otherwise the onDismissNotice
    // callback does. The refresh afterwards has an effect only with a centre.
    noticeBar_->onDismiss = [this](const QMNotice& notice) {
        if (sources_.center)
            sources_.center->dismiss(notice);
        else if (onDismissNotice)
            onDismissNotice(notice);
        refreshNotices();
    };
    // Wrapped in a lambda instead of copied: openSettings may be assigned after this content is
    // built, and is therefore looked up at each use. The same goes for openWhatsNew and
    // ejectVolume.
    noticeBar_->openSettings = [this] {
        if (openSettings) openSettings();
    };
    noticeBar_->openWhatsNew = [this] {
        if (openWhatsNew) openWhatsNew();
    };
    layout->addWidget(noticeBar_);

    auto* split = new QSplitter(Qt::Horizontal, main_);
    split_ = split;
    split->setObjectName(QStringLiteral("mainSplit"));
    split->setChildrenCollapsible(false);
    sidebar_ = new QMSidebarView(*appVM_, settings_, split);
    sidebar_->setUnreadMailCount(unreadMailCount_);
    sidebar_->ejectVolume = [this](const std::filesystem::path& volume, const std::string& name) {
        if (ejectVolume) ejectVolume(volume, name);
    };
    sidebar_->setMinimumWidth(200);
    sidebar_->setMaximumWidth(340);
    detail_ = new QStackedWidget(split);
    detail_->setObjectName(QStringLiteral("detailColumn"));
    // The pages' own minimum widths differ: the sidebar keeps its width
    // whichever page is in front (the column stays at least this wide).
    detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detail_->setMinimumWidth(480);
    split->addWidget(sidebar_);
    split->addWidget(detail_);
    // Extra width goes to the detail column at index 1; the sidebar's stretch stays 0, so it keeps
    // its width as the window grows.
    split->setStretchFactor(1, 1);
    split->setSizes({240, 860});
    // Comes after setSizes(), so a saved split replaces the default of 240 to 860. From here on
    // saveWindowState() reads split_ itself, and the waiting copy is emptied.
    if (!restoredSplit_.isEmpty()) split->restoreState(std::exchange(restoredSplit_, {}));
    layout->addWidget(split, 1);

    detail_->addWidget(unavailable(QStringLiteral("noProjectSelected"), QStringLiteral("folder"),
                                   QStringLiteral("No Project Selected"),
                                   QStringLiteral("Select a project from the sidebar or add a new one.")));
    // One page per destination, each replaced by its view through
    // setDestinationPage (the program gives all five).
    for (const char* name : {"servicesPage", "backupsPage", "routingPage", "mailPage", "nimbrostPage"}) {
        auto* page = new QWidget;
        page->setObjectName(QString::fromLatin1(name));
        detail_->addWidget(page);
    }
    // With detail_ set, each early page now replaces the page of its name instead of being put
    // back on the waiting list.
    for (auto& [name, page] : std::exchange(pendingPages_, {})) setDestinationPage(name, page);

    for (auto signal : {&QMAppViewModel::selectedSidebarItemsChanged, &QMAppViewModel::projectsChanged})
        connect(appVM_, signal, this, &QMMainWindow::refreshDetail);
    connect(appVM_, &QMAppViewModel::projectsChanged, this, &QMMainWindow::applyRestoredSelection);

    noticeTimer_ = new QTimer(this);
    noticeTimer_->setSingleShot(true);
    // At 0 ms the timer fires once pending events are handled. Each further change restarts it, so
    // five signals emitted in a row cost one refresh.
    noticeTimer_->setInterval(0);
    connect(noticeTimer_, &QTimer::timeout, this, &QMMainWindow::refreshNotices);
    // The notices follow every change of what they read.
    const auto* meta = appVM_->metaObject();
    const auto start = noticeTimer_->metaObject()->method(noticeTimer_->metaObject()->indexOfSlot("start()"));
    // Starting at methodOffset() leaves out inherited signals, such as QObject's destroyed, and
    // signals with parameters are skipped. A parameterless signal added to the application state's
    // class is thus followed without a change here.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const auto method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal || method.parameterCount() != 0) continue;
        connect(appVM_, method, noticeTimer_, start);
    }
    if (sources_.center) {
        connect(sources_.center, &QMNoticeCenter::snoozedChanged, noticeTimer_, qOverload<>(&QTimer::start));
        connect(sources_.center, &QMNoticeCenter::silencedChanged, noticeTimer_, qOverload<>(&QTimer::start));
    }
    refreshDetail();
    refreshNotices();
    updateAll_ = new QMUpdateAllConfirmation(this, *appVM_);
    // Created last: its constructor opens the question at once if the request is already set, and
    // the content behind it should be complete by then.
    caTrustOffer_ = new QMCATrustOffer(this, *appVM_);
}

void QMMainWindow::scheduleNotices() {
    if (noticeTimer_) noticeTimer_->start();
}

// Without a notice centre the bar is left alone and keeps what showNotices() was last given.
void QMMainWindow::refreshNotices() {
    if (!noticeBar_ || !appVM_ || !sources_.center) return;
    showNotices(sources_.center->notices(*appVM_, sources_.daemon, sources_.mail, sources_.updater, sources_.shell));
}

void QMMainWindow::showNotices(const std::vector<QMNotice>& list) {
    if (noticeBar_) noticeBar_->setNotices(QMNoticeEntry::folded(list));
}

QWidget* QMMainWindow::detailPage() const { return detail_ ? detail_->currentWidget() : nullptr; }

void QMMainWindow::setUnreadMailCount(int count) {
    unreadMailCount_ = count;
    if (sidebar_) sidebar_->setUnreadMailCount(count);
}

// Puts a finished page in place of the one with the same name, at the same index, and takes
// ownership of it. Before the main content exists, the page waits as a hidden child of the window
// until buildMain() calls this again.
void QMMainWindow::setDestinationPage(const QString& name, QWidget* page) {
    if (!page) return;
    // A page given outright outranks a maker still registered under its name, which would
    // otherwise replace it at the next visit.
    pageMakers_.erase(name);
    if (!detail_) {
        page->setParent(this);
        page->hide();
        pendingPages_.emplace_back(name, page);
        return;
    }
    auto* old = detail_->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    page->setObjectName(name);
    // Noted before the stack is changed: inserting the new page and removing the old one can alter
    // which page is current.
    const bool current = old && detail_->currentWidget() == old;
    const int index = old ? detail_->indexOf(old) : detail_->count();
    detail_->insertWidget(index, page);
    if (old) {
        detail_->removeWidget(old);
        // removeWidget() leaves the old page a child of the column until the event loop deletes
        // it. Without its name it can't be found by findChild() in place of the new page.
        old->setObjectName(QString());
        old->deleteLater();
    }
    if (current) detail_->setCurrentWidget(page);
}

// Registers a function that makes the page at its first visit; until then the page already there
// stays. If that page is in front now, refreshDetail() makes the new one at once.
void QMMainWindow::setDestinationPage(const QString& name, std::function<QWidget*()> make) {
    if (make) pageMakers_[name] = std::move(make);
    if (detail_ && detail_->currentWidget() && detail_->currentWidget()->objectName() == name) refreshDetail();
}

// Brings the detail column in line with the application state. It also runs when something
// unrelated to the shown page has changed, so a project view is updated in place, while the page
// for several projects is made anew each time.
void QMMainWindow::refreshDetail() {
    if (!detail_ || !appVM_) return;
    auto show = [this](const char* name) {
        // extract() takes the maker out of the map before it runs, so a maker runs once and later
        // visits find the finished page.
        if (auto maker = pageMakers_.extract(QString::fromLatin1(name)))
            setDestinationPage(maker.key(), maker.mapped()());
        if (auto* page = detail_->findChild<QWidget*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly))
            detail_->setCurrentWidget(page);
    };
    auto replaceDynamic = [this](QWidget* page) {
        dropDynamic();
        dynamicPage_ = page;
        detail_->addWidget(page);
        detail_->setCurrentWidget(page);
    };
    const auto selection = appVM_->sidebarSelection();
    // Leaving a project ends its view (and the auto-start it may wait for).
    if (!selection || selection->kind != QMSidebarSelection::Case::project || !appVM_->selectedProject())
        dropDynamic();
    // No single selection can mean nothing or several projects: two or more get the page of batch
    // actions, one or none the empty page.
    if (!selection) {
        if (appVM_->selectedProjects().size() >= 2)
            replaceDynamic(makeMultipleSelection());
        else
            show("noProjectSelected");
        return;
    }
    using Case = QMSidebarSelection::Case;
    switch (selection->kind) {
    case Case::project: {
        auto project = appVM_->selectedProject();
        if (!project) {
            show("noProjectSelected");
            return;
        }
        // One detail view follows the selected project: the updated record, or
        // another project on the same tab.
        if (auto* detail = qobject_cast<QMProjectDetailView*>(dynamicPage_.data())) {
            detail->setProject(*project);
            detail_->setCurrentWidget(detail);
        } else {
            auto* shown = new QMProjectDetailView(*project, *appVM_, &settings_, std::chrono::milliseconds(50));
            // The first project shown after a restore opens on the tab last shown.
            if (auto tab = std::exchange(restoredTab_, std::nullopt)) shown->setSelectedTab(*tab);
            replaceDynamic(shown);
        }
        return;
    }
    case Case::services: show("servicesPage"); return;
    case Case::backups: show("backupsPage"); return;
    case Case::routing: show("routingPage"); return;
    case Case::mail: show("mailPage"); return;
    case Case::nimbrost: show("nimbrostPage"); return;
    }
}

void QMMainWindow::dropDynamic() {
    if (!dynamicPage_) return;
    detail_->removeWidget(dynamicPage_);
    // A waiting auto-start of a project no longer shown ends at once; the view
    // goes once the event that led here has been handled.
    if (auto* detail = qobject_cast<QMProjectDetailView*>(dynamicPage_.data())) detail->endAutoStart();
    dynamicPage_->hide();
    dynamicPage_->deleteLater();
    // Emptied now and not at the deletion, so a refresh in between builds a new view instead of
    // reusing the one about to go.
    dynamicPage_ = nullptr;
}

void QMMainWindow::requestRemovalOfSelection() {
    if (!appVM_) return;
    auto projects = appVM_->selectedProjects();
    if (projects.empty()) return;
    auto* sheet = new QMRemoveProjectSheet(std::move(projects), *appVM_, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

// Made for the projects selected at this moment. When the selection changes, refreshDetail()
// builds another page, so the copy in `selected` is not updated.
QWidget* QMMainWindow::makeMultipleSelection() {
    const auto selected = appVM_->selectedProjects();
    auto* actions = new QHBoxLayout;
    actions->setSizeConstraint(QLayout::SetFixedSize);
    auto* batch = new QHBoxLayout;
    actions->addLayout(batch);
    auto* remove = new QPushButton(QStringLiteral("Remove\u2026"));
    remove->setObjectName(QStringLiteral("removeSelection"));
    auto palette = remove->palette();
    palette.setColor(QPalette::ButtonText, QColor(200, 40, 40));
    remove->setPalette(palette);
    actions->addWidget(remove);
    auto* page = unavailable(QStringLiteral("multipleProjectsSelected"), QStringLiteral("square.stack.3d.up"),
                             QStringLiteral("%1 Projects Selected").arg(selected.size()),
                             QStringLiteral("Start, stop or restart them together here. Right-click the selection to "
                                            "move it to a group or remove it."),
                             actions);
    remove->setParent(page);
    connect(remove, &QPushButton::clicked, this, &QMMainWindow::requestRemovalOfSelection);
    // The batch buttons follow the servers' states.
    auto rebuild = [this, batch, page, selected] {
        // takeAt() hands over the layout item but not the widget in it, so both are deleted.
        // Taking index 0 until it gives null empties the row.
        while (auto* item = batch->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        if (appVM_) QMServerBatchButtons::addButtons(batch, page, *appVM_, selected, QString());
        for (int i = 0; i < batch->count(); ++i)
            if (auto* button = qobject_cast<QPushButton*>(batch->itemAt(i)->widget())) {
                auto p = button->palette();
                p.setColor(QPalette::Button, QMBrand::ember());
                p.setColor(QPalette::ButtonText, Qt::white);
                button->setPalette(p);
                button->setIcon(QIcon(qm::symbols::pixmap(button->property("symbol").toString(), Qt::white, 14)));
            }
    };
    rebuild();
    // A project without a server model is skipped. With the page as context, the connections end
    // when the page goes, and with it the layout that rebuild works on.
    for (const auto& project : selected)
        if (auto* model = appVM_->existingServerViewModel(project.id))
            connect(model, &QMServerViewModel::serverChanged, page, rebuild);
    return page;
}

QMOnboardingView* QMMainWindow::welcomeSheet() const { return welcome_.data(); }
