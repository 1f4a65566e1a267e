/*
 * Builds the panel's whole content as a fresh widget tree from the current state of the view
 * models and the callables in Context, and discards the old tree. Model signals lead to
 * scheduleRebuild(), which gathers them on a zero-interval timer; rebuild() then picks
 * makeLocked() or makeFull(), and the latter calls one make function per section. What must
 * outlast a rebuild, such as the expanded engines and notice groups, lives in members of the view
 * and not in widgets. Click handlers capture copies, because the data a section was built from may
 * be gone when they run.
 */
#include "Views/MenuBar/QMMenuBarView.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Models/Help/QMEULA.hpp"
#include "Models/MenuBar/QMMenuBarRules.hpp"
#include "Models/QMBuildExpectationTexts.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Support/QMBrand.hpp"
#include "Models/QMSidebarSelection.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/MenuBar/QMMenuBarWidgets.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Binding/QMStateAction.hpp"
#include "Views/Common/QMSweepProgressLabel.hpp"
#include "Views/Widgets/QMMenuAccessible.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include "QMVersion.hpp"

#include <QAction>
#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

namespace style = qm::hostingStyle;
namespace menubar = qm::menubar;
using namespace QMMenuBarRules;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    auto palette = line->palette();
    // The line takes the theme's text colour at 15 percent opacity, so it stays faint on a light
    // and on a dark palette.
    auto color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.15);
    palette.setColor(QPalette::WindowText, color);
    line->setPalette(palette);
    line->setFixedHeight(1);
    return line;
}

QVBoxLayout* column(QWidget* widget, int spacing, QMargins margins = {}) {
    auto* layout = new QVBoxLayout(widget);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margins);
    return layout;
}

// The brand mark as a small icon in a colour.
QLabel* brandIcon(const QColor& color, QWidget* parent) {
    // The pixmap is made in device pixels but painted in logical ones: at a ratio of 2 it holds 36
    // by 36 pixels, and the mark is still drawn into an 18 by 18 rectangle. The ratio has to be
    // set before the painter is opened for that to work.
    const qreal ratio = parent->devicePixelRatioF();
    QPixmap pixmap(QSize(18, 18) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    {
        // The painter lives in its own block so that it has finished with the pixmap before the
        // label takes it.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QMBrand::drawMark(painter, QRectF(0, 0, 18, 18), color, std::nullopt, QMBrand::MarkVariant::menuBar);
    }
    auto* label = new QLabel(parent);
    label->setPixmap(pixmap);
    label->setFixedSize(18, 18);
    return label;
}

// The label's width is fixed apart from the symbol's size, so symbols of different shapes sit
// centred in one column and the text beside them lines up.
QLabel* symbolLabel(const QString& symbol, const QColor& tint, int size, int width, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(qm::symbols::pixmap(symbol, tint, size, parent->devicePixelRatioF()));
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QColor levelTint(QMNotice::Level level, const QWidget* widget) {
    switch (level) {
        case QMNotice::Level::informational: return style::emberText(widget);
        case QMNotice::Level::attention: return style::orange();
        case QMNotice::Level::blocking: return QMBrand::ember();
    }
    // Reached just for a value outside the three levels, which gets the informational tint.
    return style::emberText(widget);
}

// A row with a context menu made when it is asked for.
class QMContextRow : public QMMenuRow {
public:
    using QMMenuRow::QMMenuRow;
    // Fills the menu each time it is asked for; while it is empty the row has no context menu.
    std::function<void(QMenu&)> fillMenu;

protected:
    // The menu is made anew for each request, so its entries reflect the state at that moment and
    // not at the time the row was built. When fillMenu adds nothing, no empty box pops up.
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (!fillMenu) return;
        QMenu menu(this);
        fillMenu(menu);
        if (!menu.isEmpty()) menu.exec(event->globalPos());
    }
};

}  // namespace

// The order matters at the end: rebuild() uses both layout_ and rebuildTimer_, so it comes after
// they exist. The two view models are optional; without one its signals are not connected, and the
// sections built from it show their empty or dim form.
QMMenuBarView::QMMenuBarView(Context context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
    setObjectName(QStringLiteral("menuBarView"));
    setFixedWidth(menubar::panelWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout_ = column(this, 0);
    rebuildTimer_ = new QTimer(this);
    rebuildTimer_->setSingleShot(true);
    // An interval of zero fires once control is back in the event loop, so a burst of signals from
    // one change costs one rebuild.
    rebuildTimer_->setInterval(0);
    connect(rebuildTimer_, &QTimer::timeout, this, &QMMenuBarView::rebuild);

    if (auto* appVM = context_.appVM) {
        // The braced list gives the loop variable a single type, so a signal added here must have
        // the same signature as its neighbours; one with other arguments needs its own connect.
        for (auto signal : {&QMAppViewModel::projectsChanged, &QMAppViewModel::sidebarLayoutChanged,
                            &QMAppViewModel::databasesChanged, &QMAppViewModel::dnsRunningChanged,
                            &QMAppViewModel::proxyRunningChanged, &QMAppViewModel::testRoutingEnabledChanged,
                            &QMAppViewModel::testRoutingNeedsUpdateChanged, &QMAppViewModel::daemonServersChanged})
            connect(appVM, signal, this, &QMMenuBarView::scheduleRebuild);
    }
    if (auto* mail = context_.mail) {
        for (auto signal : {&QMMailViewModel::isRunningChanged, &QMMailViewModel::boundPortChanged,
                            &QMMailViewModel::unreadIDsChanged})
            connect(mail, signal, this, &QMMenuBarView::scheduleRebuild);
    }
    rebuild();
}

// The server view models can outlive this view. Qt would also drop these connections, but later,
// in the QObject destructor, when the members that a rebuild uses are already destroyed.
QMMenuBarView::~QMMenuBarView() {
    for (auto& connection : serverConnections_) disconnect(connection);
}

// The width is constant. Wrapped labels need more height at that width than the layout's plain
// hint may say, so the larger of the two heights is taken and no text is cut off.
QSize QMMenuBarView::sizeHint() const {
    int height = layout_->sizeHint().height();
    if (layout_->hasHeightForWidth()) height = std::max(height, layout_->totalHeightForWidth(menubar::panelWidth));
    return {menubar::panelWidth, height};
}

// Without a settings store the agreement cannot be looked up, and that counts as not accepted.
bool QMMenuBarView::isLocked() const { return !context_.store || !QMEULA::isAccepted(*context_.store); }

// With no app view model, routing is reported as off and as needing no update.
QString QMMenuBarView::routingStatusText() const {
    if (!context_.appVM) return qs(QMMenuBarRules::routingStatusText(false, false));
    return qs(QMMenuBarRules::routingStatusText(context_.appVM->testRoutingEnabled(),
                                                context_.appVM->testRoutingNeedsUpdate()));
}

QString QMMenuBarView::appVersionString() { return QStringLiteral("v") + QString::fromUtf8(QMVersion::marketing); }

// An unchanged value returns early and causes no rebuild.
void QMMenuBarView::setShowsAllProjects(bool value) {
    if (showsAllProjects_ == value) return;
    showsAllProjects_ = value;
    scheduleRebuild();
}

void QMMenuBarView::toggleEngine(QMDatabaseType type) {
    // erase() returns how many entries it removed. An expanded engine gives 1 and is now folded; a
    // folded one gives 0 and is inserted. The set is read by makeServices() on the rebuild that
    // follows.
    if (!expandedEngines_.erase(type)) expandedEngines_.insert(type);
    scheduleRebuild();
}

// `id` is the key made in makeNoticeGroup(), the group's own id with the prefix "group."; passing
// the bare id would toggle an entry that no group looks up.
void QMMenuBarView::toggleNoticeGroup(const std::string& id) {
    if (!expandedNoticeGroups_.erase(id)) expandedNoticeGroups_.insert(id);
    scheduleRebuild();
}

void QMMenuBarView::openMainWindow() {
    if (context_.openMainWindow) context_.openMainWindow();
}

// A notice without an action opens the main window, in step with the "Open Quillmere" text that
// its row shows in that case.
void QMMenuBarView::perform(const QMNotice& notice) {
    if (notice.action) {
        perform(*notice.action);
    } else {
        openMainWindow();
    }
}

// The two parts are independent: an action may run its callable, open a window, do both or do
// neither. The callable comes first, so its effects are in place when the window opens.
void QMMenuBarView::perform(const QMNotice::Action& action) {
    if (action.perform) action.perform();
    switch (action.opens) {
        case QMNotice::Action::Opens::nothing: break;
        case QMNotice::Action::Opens::mainWindow: openMainWindow(); break;
        case QMNotice::Action::Opens::settings:
            if (context_.openSettingsWindow) context_.openSettingsWindow();
            break;
        case QMNotice::Action::Opens::whatsNew:
            if (context_.openWhatsNew) context_.openWhatsNew();
            break;
    }
}

void QMMenuBarView::scheduleRebuild() {
    // A hidden panel does no work: with a thousand projects a rebuild is
    // costly, and it is built afresh when shown.
    if (!isVisible()) return;
    // Starting a timer that is already running restarts it, so repeated calls still end in one
    // rebuild.
    rebuildTimer_->start();
}

void QMMenuBarView::showEvent(QShowEvent* event) {
    // Shown again: what changed while it was hidden (projects that became
    // active elsewhere, an accepted agreement) shows at once.
    rebuild();
    QWidget::showEvent(event);
}

// Each connection is kept in serverConnections_ because a server view model is not owned by its
// row and stays alive when the row goes. Without the list, every rebuild would add one more set of
// connections to the same server.
void QMMenuBarView::follow(QMServerViewModel* server) {
    for (auto signal : {&QMServerViewModel::serverChanged, &QMServerViewModel::buildExpectationChanged,
                        &QMServerViewModel::wasActiveThisSessionChanged})
        serverConnections_.push_back(connect(server, signal, this, &QMMenuBarView::scheduleRebuild));
}

// Replaces the content in one pass: pending work and old connections are dropped, the old tree is
// taken out, the new one is built and shown, and the sizes are settled before rebuilt() is
// emitted. It may be called directly, as the constructor, showEvent() and the panel do, or through
// the timer.
void QMMenuBarView::rebuild() {
    // A rebuild still waiting on the timer would just repeat this one.
    rebuildTimer_->stop();
    // The old connections go before makeProjectRow() calls follow() for the servers listed now, so
    // a project that left the list no longer causes rebuilds.
    for (auto& connection : serverConnections_) disconnect(connection);
    serverConnections_.clear();
    // The old content goes on the next turn: the click that asked for this
    // may still be running in one of its buttons.
    if (content_) {
        // Hidden and out of the layout, the old tree takes no room beside the new one, and without
        // a parent it is no longer found among this view's children while its deletion is pending.
        content_->hide();
        layout_->removeWidget(content_);
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    auto* content = new QWidget(this);
    auto* inner = column(content, 0);
    inner->addWidget(isLocked() ? makeLocked(content) : makeFull(content));
    layout_->addWidget(content);
    // A child made after its parent was shown stays hidden until told.
    content->show();
    content_ = content;
    // The view's fixed size policy makes the surrounding layout go by sizeHint(), so that layout
    // has to be told that the hint has changed; adjustSize() then applies it to the view itself.
    updateGeometry();
    adjustSize();
    Q_EMIT rebuilt();
}

// The content before the agreement is accepted: the name, the request to accept and two rows, one
// to open the application and one to quit. It reads no view model, so no project, service or
// notice is shown here.
QWidget* QMMenuBarView::makeLocked(QWidget* parent) {
    auto* locked = new QWidget(parent);
    locked->setObjectName(QStringLiteral("menuLocked"));
    auto* layout = column(locked, 0);

    auto* header = new QWidget(locked);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(14, 10, 14, 10);
    row->addWidget(brandIcon(style::emberText(this), header));
    auto name = font();
    name.setWeight(QFont::DemiBold);
    row->addWidget(menubar::label(QStringLiteral("Quillmere"), name, palette().color(QPalette::WindowText), header));
    row->addStretch();
    layout->addWidget(header);

    auto* text = menubar::label(QStringLiteral("Review and accept the license agreement to start using Quillmere."),
                                style::caption(font()), style::secondary(this), locked, true);
    text->setObjectName(QStringLiteral("menuLockedText"));
    text->setContentsMargins(14, 0, 14, 10);
    layout->addWidget(text);
    layout->addWidget(divider(locked));

    auto* actions = new QWidget(locked);
    auto* buttons = column(actions, 2, {0, 4, 0, 4});
    // Makes one row of the list. It captures the locals of makeLocked() by reference and is
    // therefore good just for the length of this function, while the click handler takes `run` by
    // value because it is called later.
    auto action = [&](const char* name, const QString& title, const QString& icon, std::function<void()> run) {
        auto* button = new QMMenuRow(actions);
        button->setObjectName(QString::fromLatin1(name));
        button->setAccessibleName(title);
        button->contents()->addWidget(
            symbolLabel(icon, palette().color(QPalette::WindowText), 14, 16, button));
        button->contents()->addWidget(
            menubar::label(title, style::callout(font()), palette().color(QPalette::WindowText), button));
        button->contents()->addStretch();
        connect(button, &QAbstractButton::clicked, this, [run = std::move(run)] {
            // The callable may be empty, as context_.quit is when the owner sets none; the row
            // then stays and does nothing.
            if (run) run();
        });
        buttons->addWidget(button);
    };
    action("menuOpenApp", QStringLiteral("Open Quillmere"), QStringLiteral("macwindow"), [this] { openMainWindow(); });
    action("menuQuit", QStringLiteral("Quit Quillmere"), QStringLiteral("power"), context_.quit);
    layout->addWidget(actions);
    return locked;
}

// Stacks the sections from top to bottom. The notices and the projects bring a divider with them
// and are left out together with it when empty, so no two dividers end up next to each other. The
// status strip and the services are present in each case.
QWidget* QMMenuBarView::makeFull(QWidget* parent) {
    auto* full = new QWidget(parent);
    full->setObjectName(QStringLiteral("menuFull"));
    auto* layout = column(full, 0);
    layout->addWidget(makeHeader(full));
    layout->addWidget(divider(full));
    const auto notices = context_.notices ? context_.notices() : std::vector<QMNotice>{};
    if (!notices.empty()) {
        layout->addWidget(makeNotices(notices, full));
        layout->addWidget(divider(full));
    }
    layout->addWidget(makeStatusStrip(full));
    layout->addWidget(divider(full));
    layout->addWidget(makeServices(full));
    // This test is also what makeProjects() and makeProjectRow() rely on: both use appVM without
    // checking it.
    if (context_.appVM && !context_.appVM->projects().empty()) {
        layout->addWidget(divider(full));
        layout->addWidget(makeProjects(full));
    }
    return full;
}

// Builds the top row: mark, name and version on the left, and after the stretch the button that
// opens the application and the one with the menu.
QWidget* QMMenuBarView::makeHeader(QWidget* parent) {
    auto* header = new QWidget(parent);
    header->setObjectName(QStringLiteral("menuHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(6);
    row->addWidget(brandIcon(style::emberText(this), header));
    auto name = font();
    name.setWeight(QFont::DemiBold);
    row->addWidget(menubar::label(QStringLiteral("Quillmere"), name, palette().color(QPalette::WindowText), header));
    auto* version = menubar::label(appVersionString(), style::caption(font()), style::tertiary(this), header);
    version->setObjectName(QStringLiteral("menuVersion"));
    row->addWidget(version);
    row->addStretch();

    const auto text = palette().color(QPalette::WindowText);
    auto* open = menubar::glyphButton(QStringLiteral("macwindow"), text, 14, header);
    open->setObjectName(QStringLiteral("menuOpenApp"));
    open->setToolTip(QStringLiteral("Open Quillmere"));
    open->setAccessibleName(QStringLiteral("Open Quillmere"));
    connect(open, &QToolButton::clicked, this, [this] { openMainWindow(); });
    row->addWidget(open);

    auto* more = menubar::glyphButton(QStringLiteral("ellipsis.circle"), text, 14, header);
    more->setObjectName(QStringLiteral("menuMore"));
    more->setToolTip(QStringLiteral("Settings, updates and Quit"));
    more->setAccessibleName(QStringLiteral("More"));
    // The button has no action of its own, so one press opens the menu at once.
    more->setPopupMode(QToolButton::InstantPopup);
    // The glyph already says that there is more, so the style's own arrow is hidden and given no
    // width.
    more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    auto* menu = new QMenu(more);
    menu->setObjectName(QStringLiteral("menuMoreMenu"));
    qm::accessibility::nameMenu(menu, QStringLiteral("More"));
    // Adds one entry to the menu. As with the rows of makeLocked(), the callable is copied out of
    // context_ when the header is built and tested when it is triggered, so an entry without a
    // callable is shown but has no effect.
    auto item = [&](const char* name, const QString& title, const QString& symbol, std::function<void()> run,
                    QKeySequence shortcut = {}) {
        auto* action = menu->addAction(QIcon(qm::symbols::pixmap(symbol, text, 14, devicePixelRatioF())), title);
        action->setObjectName(QString::fromLatin1(name));
        // An entry made without a shortcut has an empty key sequence, which is not set at all.
        if (!shortcut.isEmpty()) action->setShortcut(shortcut);
        connect(action, &QAction::triggered, this, [run = std::move(run)] {
            if (run) run();
        });
    };
    item("menuCheckForUpdates", QStringLiteral("Check for Updates\u2026"), QStringLiteral("arrow.triangle.2.circlepath"),
         context_.checkForUpdates);
    item("menuWhatsNew", QStringLiteral("What\u2019s New\u2026"), QStringLiteral("sparkles"), context_.openWhatsNew);
    item("menuSettings", QStringLiteral("Settings\u2026"), QStringLiteral("gearshape"), context_.openSettingsWindow,
         QKeySequence(QStringLiteral("Ctrl+,")));
    menu->addSeparator();
    item("menuQuitItem", QStringLiteral("Quit Quillmere"), QStringLiteral("power"), context_.quit,
         QKeySequence(QStringLiteral("Ctrl+Q")));
    more->setMenu(menu);
    row->addWidget(more);
    return header;
}

// Called with at least one notice. QMNoticeEntry::entries() decides what stands alone and what is
// folded into a group; the rows keep the order it returns.
QWidget* QMMenuBarView::makeNotices(const std::vector<QMNotice>& notices, QWidget* parent) {
    auto* section = new QWidget(parent);
    section->setObjectName(QStringLiteral("menuNotices"));
    auto* layout = column(section, 4, {0, 8, 0, 8});
    layout->addWidget(menubar::sectionTitle(QStringLiteral("Needs Attention"), true, section));
    auto* list = new QWidget;
    auto* rows = column(list, 2);
    for (const auto& entry : QMNoticeEntry::entries(notices)) {
        // An entry holds either a notice or a group. get_if() gives null for the second, so the
        // else branch can take the group without a further test.
        if (const auto* notice = std::get_if<QMNotice>(&entry.value)) {
            rows->addWidget(makeNoticeRow(*notice, list));
        } else {
            rows->addWidget(makeNoticeGroup(std::get<QMNoticeEntry::Group>(entry.value), list));
        }
    }
    // The list goes into a QMMenuScrollCap, as the engines and the projects do, with the title
    // left outside it.
    auto* cap = new QMMenuScrollCap(list, section);
    cap->setObjectName(QStringLiteral("menuNoticeList"));
    layout->addWidget(cap);
    return section;
}

// `row` must have been made as a QMContextRow, since the cast is not checked. The parameter has
// the base type because QMContextRow is local to this source file and cannot be named in the class
// declaration. A plain QMMenuRow passed here would be written to as if it had a fillMenu.
void QMMenuBarView::offerDismissal(QMMenuRow* row, const QString& title, std::vector<QMNotice> notices) {
    static_cast<QMContextRow*>(row)->fillMenu = [this, title, notices = std::move(notices)](QMenu& menu) {
        auto* dismiss = menu.addAction(title);
        // The list is copied once more for the action, because fillMenu keeps its own copy for the
        // next time the menu is opened.
        connect(dismiss, &QAction::triggered, this, [this, notices] {
            for (const auto& notice : notices)
                if (context_.dismiss) context_.dismiss(notice);
            // Scheduled and not run at once, since the row whose menu was used belongs to the
            // content that a rebuild takes away.
            scheduleRebuild();
        });
    };
}

// Builds the row for one notice: the icon, then the title, the optional message and the label of
// its action one below the other. A click on any part of the row performs the action; a
// dismissible notice can also be dismissed from the context menu.
QWidget* QMMenuBarView::makeNoticeRow(const QMNotice& notice, QWidget* parent) {
    auto* row = new QMContextRow(parent);
    row->setObjectName(qs("menuNotice:" + notice.id));
    row->setAccessibleName(qs(notice.title));
    auto* contents = row->contents();
    contents->setSpacing(8);
    // A notice with progress has no icon of its own here, as QMSweepProgressLabel stands in for
    // both the icon and the title.
    if (!notice.progress) {
        auto* icon = symbolLabel(qs(notice.systemImage), levelTint(notice.level, this), 14, 16, row);
        contents->addWidget(icon, 0, Qt::AlignTop);
    }
    auto* texts = new QWidget(row);
    // The local variable hides the helper of the same name from its own initialiser on, so the
    // helper has to be called as ::column.
    auto* column = ::column(texts, 2);
    auto titleFont = style::callout(font());
    titleFont.setWeight(QFont::Medium);
    if (notice.progress) {
        auto* progress =
            new QMSweepProgressLabel(notice.progress->verb, notice.progress->sweep, notice.progress->startedAt, texts);
        progress->setTextFont(titleFont);
        column->addWidget(progress);
    } else {
        column->addWidget(menubar::label(qs(notice.title), titleFont, palette().color(QPalette::WindowText), texts, true));
    }
    if (notice.message)
        column->addWidget(
            menubar::label(qs(*notice.message), menubar::caption2(font()), style::secondary(this), texts, true));
    auto actionFont = menubar::caption2(font());
    actionFont.setWeight(QFont::DemiBold);
    // The text has to match what perform() does: the action's label when there is one, and
    // otherwise the opening of the main window.
    column->addWidget(menubar::label(notice.action ? qs(notice.action->label) : QStringLiteral("Open Quillmere"),
                                     actionFont, style::emberText(this), texts));
    contents->addWidget(texts, 1);
    // The notice is captured by value because the list it comes from is a local of makeFull() and
    // is gone when the row is clicked.
    connect(row, &QAbstractButton::clicked, this, [this, notice] { perform(notice); });
    if (notice.isDismissible()) offerDismissal(row, QStringLiteral("Dismiss"), {notice});
    return row;
}

// Builds a header that stands for several notices and, while the group is unfolded, the shared
// action and one row per member below it. Whether it is unfolded is looked up in
// expandedNoticeGroups_, so the choice survives the rebuild that the click on the header
// schedules.
QWidget* QMMenuBarView::makeNoticeGroup(const QMNoticeEntry::Group& group, QWidget* parent) {
    // The key that toggleNoticeGroup() stores; both the lookup here and the click handler below
    // use this same string.
    const std::string entryID = "group." + group.id;
    const bool unfolded = expandedNoticeGroups_.count(entryID) > 0;
    auto* box = new QWidget(parent);
    box->setObjectName(qs("menuNoticeGroup:" + group.id));
    auto* layout = column(box, 0);

    auto* header = new QMContextRow(box);
    header->setObjectName(QStringLiteral("menuNoticeGroupHeader"));
    header->setAccessibleName(qs(group.title));
    header->setAccessibleDescription(unfolded ? QStringLiteral("Hides the list") : QStringLiteral("Lists them"));
    header->contents()->setSpacing(8);
    // The header shows the most urgent member. The comparison goes by the order in which the
    // levels are declared, so a single blocking member among informational ones gives the header
    // its tint.
    auto highest = QMNotice::Level::informational;
    for (const auto& member : group.members) highest = std::max(highest, member.level);
    // A group with nothing above informational gets the brand colour itself and not the text
    // variant that levelTint() returns for a single notice.
    const QColor tint = highest > QMNotice::Level::informational ? levelTint(highest, this) : QMBrand::ember();
    header->contents()->addWidget(symbolLabel(qs(group.systemImage), tint, 14, 16, header), 0, Qt::AlignTop);
    auto* texts = new QWidget(header);
    auto* column = ::column(texts, 2);
    auto titleFont = style::callout(font());
    titleFont.setWeight(QFont::Medium);
    column->addWidget(menubar::label(qs(group.title), titleFont, palette().color(QPalette::WindowText), texts, true));
    // The second line names the subjects of the members, joined by listFormatted(). A member
    // without group data adds nothing to it, but still gets its own row when the group is
    // unfolded.
    std::vector<std::string> subjects;
    for (const auto& member : group.members)
        if (member.group) subjects.push_back(member.group->subject);
    auto* subjectsLabel = menubar::label(qs(qm::notices::listFormatted(subjects)), menubar::caption2(font()),
                                         style::secondary(this), texts, true);
    subjectsLabel->setObjectName(QStringLiteral("menuNoticeGroupSubjects"));
    column->addWidget(subjectsLabel);
    header->contents()->addWidget(texts, 1);
    auto chevronFont = menubar::caption2(font());
    header->contents()->addWidget(symbolLabel(unfolded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                                              style::tertiary(this), 10, 14, header));
    connect(header, &QAbstractButton::clicked, this, [this, entryID] { toggleNoticeGroup(entryID); });
    // One member that cannot be dismissed withholds "Dismiss All" from the header; the others can
    // still be dismissed one by one from their own rows.
    const bool allDismissible = std::all_of(group.members.begin(), group.members.end(),
                                            [](const QMNotice& member) { return member.isDismissible(); });
    if (allDismissible) offerDismissal(header, QStringLiteral("Dismiss All"), group.members);
    layout->addWidget(header);
    // A folded group ends here, with just its header in the box.
    if (!unfolded) return box;

    // The shared action is read from the first member, which presumes that a group has at least
    // one.
    const auto& first = group.members.front();
    if (first.group && first.group->action) {
        auto action = *first.group->action;
        auto* button = new QMMenuRow(box);
        button->setObjectName(QStringLiteral("menuNoticeGroupAction"));
        // The indent puts these rows under the header's title: 24 is the header's icon column of
        // 16 plus its spacing of 8, added to a margin of 14.
        button->contents()->setContentsMargins(14 + 24, 5, 14, 5);
        button->contents()->addWidget(
            symbolLabel(QStringLiteral("arrow.up.circle"), style::emberText(this), 14, 16, button));
        button->contents()->addWidget(menubar::label(qs(action.label), titleFont,
                                                     palette().color(QPalette::WindowText), button));
        button->contents()->addStretch();
        // Runs the action that covers the group as a whole, through the same perform() that the
        // single notices use.
        connect(button, &QAbstractButton::clicked, this, [this, action] { perform(action); });
        layout->addWidget(button);
    }
    for (const auto& member : group.members) {
        auto* row = new QMContextRow(box);
        row->setObjectName(qs("menuNoticeMember:" + member.id));
        // The row shows just the subject when there is one, so the full title is given as a
        // tooltip.
        row->setToolTip(qm::outside::rich(member.title));
        row->contents()->setContentsMargins(14 + 24, 5, 14, 5);
        row->contents()->addWidget(menubar::label(qs(member.group ? member.group->subject : member.title),
                                                  style::callout(font()), palette().color(QPalette::WindowText), row),
                                   1);
        // The count is part of the group data, so a member without that data has no number and
        // shows its title instead of a subject.
        if (member.group) {
            auto count = style::caption(font());
            count.setStyleHint(QFont::Monospace);
            row->contents()->addWidget(
                menubar::label(QString::number(member.group->count), count, style::tertiary(this), row));
        }
        auto actionFont = menubar::caption2(font());
        actionFont.setWeight(QFont::DemiBold);
        row->contents()->addWidget(menubar::label(
            member.action ? qs(member.action->label) : QStringLiteral("Open Quillmere"), actionFont,
            style::emberText(this), row));
        // As in makeNoticeRow(), a click performs this member's own action or, without one, opens
        // the main window.
        connect(row, &QAbstractButton::clicked, this, [this, member] { perform(member); });
        if (member.isDismissible()) offerDismissal(row, QStringLiteral("Dismiss"), {member});
        layout->addWidget(row);
    }
    return box;
}

// Builds one line with two buttons: the three routing lights on the left and the mail light with
// its unread badge on the right. The values are read once, here; the signals connected in the
// constructor bring a new strip when they change.
QWidget* QMMenuBarView::makeStatusStrip(QWidget* parent) {
    auto* strip = new QWidget(parent);
    strip->setObjectName(QStringLiteral("menuStatusStrip"));
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(10);
    auto* appVM = context_.appVM;
    // Without an app view model the four values are false, so DNS and proxy are dim and the .test
    // light is chosen for routing that is off.
    const bool dns = appVM && appVM->dnsRunning();
    const bool proxy = appVM && appVM->proxyRunning();
    const bool routing = appVM && appVM->testRoutingEnabled();
    const bool needsUpdate = appVM && appVM->testRoutingNeedsUpdate();

    // Makes a dot with its text and returns the box for the caller to place. Green also gives the
    // text the normal colour, while other lights get the secondary one, so the state does not rest
    // on the small dot alone.
    auto light = [this](QWidget* owner, const QString& text, Light color, const char* name) {
        auto* box = new QWidget(owner);
        box->setObjectName(QString::fromLatin1(name));
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        auto* dot = new QMMenuDot(menubar::lightColor(color, this), 6, box);
        dot->setObjectName(QStringLiteral("dot"));
        layout->addWidget(dot);
        layout->addWidget(menubar::label(text, style::caption(font()),
                                         color == Light::green ? palette().color(QPalette::WindowText)
                                                               : style::secondary(this),
                                         box));
        return box;
    };

    auto* routingButton = new QMMenuRow(strip);
    routingButton->setObjectName(QStringLiteral("menuRouting"));
    // The strip has margins of its own, so those of the button are removed; otherwise the lights
    // would be set in twice.
    routingButton->contents()->setContentsMargins(0, 0, 0, 0);
    routingButton->contents()->setSpacing(10);
    routingButton->contents()->addWidget(
        light(routingButton, QStringLiteral("DNS"), dns ? Light::green : Light::dim, "menuLightDNS"));
    routingButton->contents()->addWidget(
        light(routingButton, QStringLiteral("Proxy"), proxy ? Light::green : Light::dim, "menuLightProxy"));
    // This light does not follow one flag as its neighbours do: testRoutingLight() weighs routing
    // being enabled against its need for an update.
    routingButton->contents()->addWidget(
        light(routingButton, QStringLiteral(".test"), testRoutingLight(routing, needsUpdate), "menuLightTest"));
    routingButton->setToolTip(qs(routingHelp(routing, needsUpdate)));
    // With a fixed size policy the button covers its lights and no more, so a click in the gap
    // towards the mail button does not count as one on routing.
    routingButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(routingButton, &QAbstractButton::clicked, this, [this] {
        // The selection is set first, so the window opens on the routing page and not on the one
        // last used.
        if (context_.appVM) context_.appVM->setSidebarSelection(QMSidebarSelection::routing());
        openMainWindow();
    });
    row->addWidget(routingButton);
    row->addStretch();

    auto* mail = context_.mail;
    const bool mailRunning = mail && mail->isRunning();
    // The unread mail is counted from the set of ids; without a mail view model it is 0 and there
    // is no badge.
    const auto unread = mail ? static_cast<std::int64_t>(mail->unreadIDs().size()) : 0;
    auto* mailButton = new QMMenuRow(strip);
    mailButton->setObjectName(QStringLiteral("menuMail"));
    mailButton->contents()->setContentsMargins(0, 0, 0, 0);
    mailButton->contents()->setSpacing(4);
    // The text is given the bound port, or 0 when there is no mail view model.
    mailButton->contents()->addWidget(light(mailButton, qs(mailLightText(mailRunning, mail ? mail->boundPort() : 0)),
                                            mailRunning ? Light::green : Light::dim, "menuLightMail"));
    if (unread > 0) {
        auto badgeFont = menubar::caption2(font());
        badgeFont.setWeight(QFont::DemiBold);
        auto* badge = menubar::label(QString::number(unread), badgeFont, Qt::white, mailButton);
        badge->setObjectName(QStringLiteral("menuMailBadge"));
        badge->setContentsMargins(5, 1, 5, 1);
        // The colour goes in as a name such as #rrggbb through the %1 of the style sheet. The
        // badge needs the style sheet for its rounded background, which a palette cannot give.
        badge->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 7px;")
                                 .arg(QMBrand::ember().name()));
        mailButton->contents()->addWidget(badge);
    }
    mailButton->setToolTip(qs(mailHelp(unread)));
    mailButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(mailButton, &QAbstractButton::clicked, this, [this] {
        // As with routing, the page is chosen before the window is opened.
        if (context_.appVM) context_.appVM->setSidebarSelection(QMSidebarSelection::mail());
        openMainWindow();
    });
    row->addWidget(mailButton);
    return strip;
}

// Builds the heading with its buttons and one row per engine, not per database.
// QMEngineUse::engines() does the grouping; each row shows the engine's light, database count,
// port and one control, and can be expanded to the names of its databases.
QWidget* QMMenuBarView::makeServices(QWidget* parent) {
    auto* section = new QWidget(parent);
    section->setObjectName(QStringLiteral("menuServices"));
    auto* layout = column(section, 4, {0, 8, 0, 8});
    const auto engines = QMEngineUse::engines(context_.appVM ? context_.appVM->databases() : QMDatabaseList{});

    auto* header = new QWidget(section);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(14, 0, 14, 0);
    row->addWidget(menubar::sectionTitle(QStringLiteral("Services"), false, header));
    // A flat text button for the heading. It captures by reference and is used just inside this
    // function; the caller connects the click.
    auto textButton = [&](const char* name, const QString& title, const QColor& color) {
        auto* button = new QToolButton(header);
        button->setObjectName(QString::fromLatin1(name));
        button->setText(title);
        button->setAutoRaise(true);
        button->setFont(menubar::caption2(font()));
        button->setCursor(Qt::PointingHandCursor);
        auto palette = button->palette();
        palette.setColor(QPalette::ButtonText, color);
        button->setPalette(palette);
        return button;
    };
    auto* open = textButton("menuServicesOpen", QStringLiteral("Open"), style::emberText(this));
    connect(open, &QToolButton::clicked, this, [this] {
        if (context_.appVM) context_.appVM->setSidebarSelection(QMSidebarSelection::services());
        openMainWindow();
    });
    row->addWidget(open);
    row->addStretch();
    // The rule decides from the engines whether the pair of buttons appears; they come and go
    // together.
    if (showsStartStopAll(engines)) {
        auto* startAll = textButton("menuStartAll", QStringLiteral("Start All"), style::emberText(this));
        connect(startAll, &QToolButton::clicked, this, [this] {
            // Both view models are tested at the time of the click, so the button exists without
            // them but then starts nothing. The same test guards the other start and stop handlers
            // of this section.
            if (context_.dbVM && context_.appVM)
                QMStateAction::spawn(*context_.appVM, "Couldn\u2019t start the databases.",
                                     context_.dbVM->startAllEngines(context_.appVM));
        });
        auto* stopAll = textButton("menuStopAll", QStringLiteral("Stop All"), style::secondary(this));
        connect(stopAll, &QToolButton::clicked, this, [this] {
            if (context_.dbVM && context_.appVM)
                QMStateAction::spawn(*context_.appVM, "Couldn\u2019t stop the databases.",
                                     context_.dbVM->stopAllEngines(context_.appVM));
        });
        row->addWidget(startAll);
        row->addWidget(stopAll);
    }
    layout->addWidget(header);

    // With no engines the section ends with one line of text, and no empty list is added.
    if (engines.empty()) {
        auto* none = menubar::label(QStringLiteral("No databases configured"), style::caption(font()),
                                    style::tertiary(this), section);
        none->setObjectName(QStringLiteral("menuNoEngines"));
        none->setContentsMargins(14, 0, 14, 0);
        layout->addWidget(none);
        return section;
    }

    auto* list = new QWidget;
    auto* rows = column(list, 2);
    for (const auto& engine : engines) {
        // The expanded engines are kept by type, so an engine stays open while its databases come
        // and go.
        const bool expanded = expandedEngines_.count(engine.type) > 0;
        const auto count = engine.databases.size();
        // The name is passed with its length, so the conversion does not depend on a terminating
        // zero.
        const auto name = QString::fromUtf8(qm::displayName(engine.type).data(),
                                            static_cast<qsizetype>(qm::displayName(engine.type).size()));
        auto* box = new QWidget(list);
        box->setObjectName(QStringLiteral("menuEngine:") + name);
        auto* boxLayout = column(box, 0);

        auto* engineRow = new QMMenuRow(box);
        engineRow->setObjectName(QStringLiteral("menuEngineRow"));
        engineRow->setAccessibleName(qs(engineAccessibleLabel(engine.type, count)));
        engineRow->setAccessibleDescription(expanded ? QStringLiteral("Hides the list") : QStringLiteral("Lists them"));
        auto* contents = engineRow->contents();
        auto* dot = new QMMenuDot(menubar::lightColor(engineLight(engine), this), 6, engineRow);
        dot->setObjectName(QStringLiteral("dot"));
        contents->addWidget(dot);
        contents->addWidget(menubar::label(name, style::callout(font()), palette().color(QPalette::WindowText), engineRow));
        auto* countLabel =
            menubar::label(qs(engineCountText(engine.type, count)), menubar::caption2(font()), style::tertiary(this), engineRow);
        countLabel->setObjectName(QStringLiteral("menuEngineCount"));
        contents->addWidget(countLabel);
        auto* chevron = symbolLabel(expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                                    style::tertiary(this), 10, 12, engineRow);
        chevron->setObjectName(expanded ? QStringLiteral("chevronDown") : QStringLiteral("chevronRight"));
        contents->addWidget(chevron);
        contents->addStretch();
        contents->addSpacing(4);
        // An engine that reports no port gets no label, rather than one with a colon and no
        // number.
        if (auto port = engine.port()) {
            auto portFont = style::caption(font());
            portFont.setStyleHint(QFont::Monospace);
            portFont.setFamily(QStringLiteral("monospace"));
            auto* portLabel =
                menubar::label(QStringLiteral(":") + QString::number(*port), portFont, style::tertiary(this), engineRow);
            portLabel->setObjectName(QStringLiteral("menuEnginePort"));
            contents->addWidget(portLabel);
        }
        // The box is added with the same width whatever it holds, so the ports of the engines stay
        // in one column even when a row has no control.
        auto* controlBox = new QWidget(engineRow);
        controlBox->setFixedWidth(14);
        auto* controlLayout = new QHBoxLayout(controlBox);
        controlLayout->setContentsMargins(0, 0, 0, 0);
        // Starting and stopping need a database to act on, here the one that stands for the
        // engine. Without a representative neither button is made and the box stays empty; the
        // progress sign does not need one.
        const auto control = engineControl(engine);
        const auto database = engine.representative();
        if (control == Control::progress) {
            controlLayout->addWidget(menubar::miniProgress(controlBox));
        } else if (control == Control::stop && database) {
            auto* stop = menubar::stopGlyph(controlBox);
            stop->setToolTip(QStringLiteral("Stop ") + name);
            // The database is captured by value, as the list of engines ends with this function.
            connect(stop, &QToolButton::clicked, this, [this, database = *database] {
                // The owner can ask before an engine is stopped, and an answer of false ends the
                // handler. When no such callable is set, the stop goes ahead without a question.
                // Starting is never confirmed.
                if (context_.confirmEngineStop && !context_.confirmEngineStop(database)) return;
                if (context_.dbVM && context_.appVM)
                    QMStateAction::spawn(*context_.appVM, "Couldn\u2019t stop " + database.name + ".",
                                         context_.dbVM->stopDatabase(database, context_.appVM));
            });
            controlLayout->addWidget(stop);
        } else if (control == Control::start && database) {
            auto* start = menubar::startGlyph(controlBox);
            start->setToolTip(QStringLiteral("Start ") + name);
            connect(start, &QToolButton::clicked, this, [this, database = *database] {
                if (context_.dbVM && context_.appVM)
                    QMStateAction::spawn(*context_.appVM, "Couldn\u2019t start " + database.name + ".",
                                         context_.dbVM->startDatabase(database, context_.appVM));
            });
            controlLayout->addWidget(start);
        }
        contents->addWidget(controlBox);
        // Just the type is captured, which is all that toggleEngine() needs to find the engine
        // again after the rebuild.
        connect(engineRow, &QAbstractButton::clicked, this, [this, type = engine.type] { toggleEngine(type); });
        boxLayout->addWidget(engineRow);

        // The names are created just for an expanded engine, so folded ones cost no widgets. They
        // are plain labels and react to no click.
        if (expanded) {
            auto* names = new QWidget(box);
            names->setObjectName(QStringLiteral("menuEngineDatabases"));
            auto* nameRows = column(names, 0, {0, 0, 0, 4});
            for (const auto& db : engine.databases) {
                auto* line = menubar::label(qs(db.name), style::caption(font()), style::secondary(this), names);
                line->setContentsMargins(26, 2, 14, 2);
                nameRows->addWidget(line);
            }
            boxLayout->addWidget(names);
        }
        rows->addWidget(box);
    }
    auto* cap = new QMMenuScrollCap(list, section);
    cap->setObjectName(QStringLiteral("menuEngineList"));
    layout->addWidget(cap);
    return section;
}

// Needs context_.appVM and does not test it; makeFull() calls this after having checked it. The
// view model supplies the projects for the menu and those that overflow it, and listedProjects()
// combines them according to showsAllProjects_.
QWidget* QMMenuBarView::makeProjects(QWidget* parent) {
    auto* section = new QWidget(parent);
    section->setObjectName(QStringLiteral("menuProjects"));
    auto* layout = column(section, 4, {0, 8, 0, 8});
    layout->addWidget(menubar::sectionTitle(QStringLiteral("Projects"), true, section));
    auto* appVM = context_.appVM;
    const auto overflow = appVM->menubarOverflowProjects();
    const auto projects = listedProjects(appVM->menubarProjects(), overflow, showsAllProjects_);
    // One favourite among the listed projects is enough for every row to reserve the star's
    // column. The ports then line up whether or not a row has a star, and with no favourite in the
    // list the space is not wasted.
    const bool reservesStar = std::any_of(projects.listed.begin(), projects.listed.end(),
                                          [appVM](const QMProject& p) { return appVM->isFavorite(p.id); });
    auto* list = new QWidget;
    auto* rows = column(list, 4);
    for (const auto& project : projects.listed) rows->addWidget(makeProjectRow(project, reservesStar, list));
    auto* cap = new QMMenuScrollCap(list, section);
    cap->setObjectName(QStringLiteral("menuProjectList"));
    layout->addWidget(cap);

    // The same button folds and unfolds the list; its title, chevron and count follow
    // showsAllProjects_ and are right again after the rebuild that a click schedules.
    if (projects.overflowCount > 0) {
        auto* button = new QMMenuRow(section);
        button->setObjectName(QStringLiteral("menuShowAll"));
        button->setToolTip(QStringLiteral("Star a project to keep it in this list."));
        button->contents()->setSpacing(6);
        auto* title = menubar::label(showsAllProjects_ ? QStringLiteral("Show Fewer") : QStringLiteral("Show All Projects"),
                                     style::callout(font()), palette().color(QPalette::WindowText), button);
        title->setObjectName(QStringLiteral("menuShowAllTitle"));
        button->contents()->addWidget(title);
        button->contents()->addStretch();
        // The number of projects left out, such as "+5" for an overflow of 5, is shown while they
        // are folded away; once they are listed it would mean nothing.
        if (!showsAllProjects_) {
            auto countFont = style::caption(font());
            countFont.setStyleHint(QFont::Monospace);
            auto* count = menubar::label(QStringLiteral("+") + QString::number(projects.overflowCount), countFont,
                                         style::tertiary(this), button);
            count->setObjectName(QStringLiteral("menuShowAllCount"));
            button->contents()->addWidget(count);
        }
        auto* chevron = symbolLabel(showsAllProjects_ ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"),
                                    style::tertiary(this), 10, 14, button);
        chevron->setObjectName(showsAllProjects_ ? QStringLiteral("chevronUp") : QStringLiteral("chevronDown"));
        button->contents()->addWidget(chevron);
        // The flag is read at the time of the click, so the handler flips the current value and
        // not the one at the time the button was made.
        connect(button, &QAbstractButton::clicked, this, [this] { setShowsAllProjects(!showsAllProjects_); });
        layout->addWidget(button);
    }
    return section;
}

// Builds a project's row: light, name, port, perhaps a star and a build note, and one control. It
// also has this view follow the project's server, so each listed project, and no other, can cause
// a rebuild through its server.
QWidget* QMMenuBarView::makeProjectRow(const QMProject& project, bool reservesStar, QWidget* parent) {
    auto* appVM = context_.appVM;
    auto* serverVM = appVM->serverViewModel(project);
    follow(serverVM);
    // The light, the build note and the control below are chosen from this one reading; when the
    // status changes, the signal connected in follow() leads to a new row.
    const auto status = serverVM->server().status;

    auto* row = new QMContextRow(parent);
    row->setObjectName(qs("menuProject:" + project.name));
    row->setAccessibleName(qs(project.name));
    auto* contents = row->contents();
    auto* texts = new QWidget(row);
    auto* textColumn = column(texts, 2);
    auto* line = new QWidget(texts);
    auto* lineRow = new QHBoxLayout(line);
    lineRow->setContentsMargins(0, 0, 0, 0);
    lineRow->setSpacing(6);
    auto* dot = new QMMenuDot(menubar::lightColor(projectLight(status), this), 6, line);
    dot->setObjectName(QStringLiteral("dot"));
    lineRow->addWidget(dot);
    // The name takes the stretch and is shortened when it does not fit, so a long one cannot push
    // the port out of the fixed width.
    auto* name = new QMElidingLabel(qs(project.name), line);
    name->setObjectName(QStringLiteral("menuProjectName"));
    name->setFont(style::callout(font()));
    lineRow->addWidget(name, 1);
    lineRow->addSpacing(4);
    auto portFont = style::caption(font());
    portFont.setFamily(QStringLiteral("monospace"));
    auto* port = menubar::label(QStringLiteral(":") + QString::number(project.port), portFont, style::tertiary(this), line);
    port->setObjectName(QStringLiteral("menuProjectPort"));
    lineRow->addWidget(port);
    if (reservesStar) {
        const bool favorite = appVM->isFavorite(project.id);
        auto* star = new QLabel(line);
        star->setObjectName(QStringLiteral("menuProjectStar"));
        star->setFixedWidth(14);
        star->setAlignment(Qt::AlignCenter);
        // The label is added in both cases and stays empty for a project that is not a favourite,
        // since it is there to hold the column.
        if (favorite) {
            star->setPixmap(qm::symbols::pixmap(QStringLiteral("star.fill"), style::emberText(this), 10,
                                                devicePixelRatioF()));
            star->setToolTip(QStringLiteral("Favorite"));
            star->setAccessibleName(QStringLiteral("Favorite"));
        }
        lineRow->addWidget(star);
    }
    textColumn->addWidget(line);
    // The note belongs to a build in progress, and just when shortExplanation() has something to
    // say; otherwise the row keeps its single line.
    if (status == QMServerStatus::building) {
        if (auto note = QMBuildExpectationTexts::shortExplanation(serverVM->buildExpectation())) {
            auto* label = menubar::label(qs(*note), menubar::caption2(font()), style::tertiary(this), texts);
            label->setObjectName(QStringLiteral("menuProjectBuildNote"));
            // 12 is the 6 given to the dot plus the line's spacing of 6, which sets the note under
            // the name.
            label->setContentsMargins(12, 0, 0, 0);
            textColumn->addWidget(label);
        }
    }
    contents->addWidget(texts, 1);

    auto* controlBox = new QWidget(row);
    // A fixed width, so that a row without a control keeps its port in line with the others.
    controlBox->setFixedWidth(14);
    auto* controlLayout = new QHBoxLayout(controlBox);
    controlLayout->setContentsMargins(0, 0, 0, 0);
    // The row does not own the server view model, which may be deleted while the row is still on
    // screen. A QPointer turns null in that case, and the handlers test it before they use it.
    QPointer<QMServerViewModel> model(serverVM);
    switch (serverControl(status)) {
        case Control::stop: {
            auto* stop = menubar::stopGlyph(controlBox);
            connect(stop, &QToolButton::clicked, this, [model] {
                // The handler keeps no hold on the task, as the row may be replaced while the
                // server is still stopping; its progress comes back through the signals of the
                // view model.
                if (model) QMTask::spawnFor(model, model->stop()).detach();
            });
            controlLayout->addWidget(stop);
            break;
        }
        case Control::start: {
            auto* start = menubar::startGlyph(controlBox);
            // Starting takes the project as an argument, so a copy of it is kept; stopping needs
            // just the view model.
            connect(start, &QToolButton::clicked, this, [model, project] {
                if (model) QMTask::spawnFor(model, model->start(project)).detach();
            });
            controlLayout->addWidget(start);
            break;
        }
        case Control::progress: controlLayout->addWidget(menubar::miniProgress(controlBox)); break;
        case Control::none: break;
    }
    contents->addWidget(controlBox);

    connect(row, &QAbstractButton::clicked, this, [this, id = project.id] {
        // The project is selected before the window opens, so the window comes up showing it.
        if (context_.appVM) context_.appVM->setSelectedProjectID(id);
        openMainWindow();
    });
    // The menu is filled when it is opened, so its entries go by the server's status at that
    // moment. The project itself is the copy from the time the row was built.
    row->fillMenu = [this, project](QMenu& menu) { fillProjectMenu(menu, project); };
    return row;
}

// Returns the same menu as the context click on a row, but as an object that stays. It belongs to
// `parent`; when that is null, the caller has to delete it.
QMenu* QMMenuBarView::projectMenu(const QMProject& project, QWidget* parent) {
    auto* menu = new QMenu(parent);
    fillProjectMenu(*menu, project);
    return menu;
}

// Adds the entries that projectActions() lists for the server's status and the favourite flag, in
// that order. The rules supply title, symbol and whether an entry is enabled; this function
// supplies what an entry does.
void QMMenuBarView::fillProjectMenu(QMenu& target, const QMProject& project) {
    auto* menu = &target;
    auto* appVM = context_.appVM;
    // Without an app view model nothing is added, and QMContextRow then shows no menu.
    if (!appVM) return;
    QPointer<QMServerViewModel> model(appVM->serverViewModel(project));
    const auto status = model->server().status;
    const bool favorite = appVM->isFavorite(project.id);
    const auto text = palette().color(QPalette::WindowText);
    for (auto action : projectActions(status, favorite)) {
        if (action == ProjectAction::divider) {
            // A divider has neither title nor callable, so it is dealt with before an entry is
            // made.
            menu->addSeparator();
            continue;
        }
        auto* item = menu->addAction(QIcon(qm::symbols::pixmap(qs(QMMenuBarRules::symbol(action)), text, 14, devicePixelRatioF())),
                                     qs(QMMenuBarRules::title(action)));
        // An action that does not fit the status can still be listed, greyed out, and is then not
        // triggered.
        item->setEnabled(QMMenuBarRules::isEnabled(action, status));
        // Set by the switch and connected once below it. Every action except the divider assigns
        // it, so a new ProjectAction needs a case here; an empty function would throw when the
        // entry is triggered.
        std::function<void()> run;
        switch (action) {
            case ProjectAction::restart:
                run = [model, project] {
                    if (model) QMTask::spawnFor(model, model->restart(project)).detach();
                };
                break;
            case ProjectAction::stop:
                run = [model] {
                    // Run on the server view model as from the row's own buttons, with the same
                    // guard against one that was deleted while the menu was open.
                    if (model) QMTask::spawnFor(model, model->stop()).detach();
                };
                break;
            case ProjectAction::start:
                run = [model, project] {
                    if (model) QMTask::spawnFor(model, model->start(project)).detach();
                };
                break;
            case ProjectAction::openInBrowser:
                run = [this, project] {
                    if (!context_.appVM) return;
                    // The address is worked out at the time of the click, so it follows the
                    // current state of the .test routing. It may come back empty, and then nothing
                    // is opened.
                    auto url = project.browserURL("/", context_.appVM->testRoutingEnabled());
                    if (url && context_.openURL) context_.openURL(QUrl(QString::fromStdString(*url)));
                };
                break;
            case ProjectAction::showInApp:
                run = [this, id = project.id] {
                    if (context_.appVM) context_.appVM->setSelectedProjectID(id);
                    openMainWindow();
                };
                break;
            case ProjectAction::addFavorite:
            case ProjectAction::removeFavorite:
                // Both cases share this code because `favorite` holds the state the menu was
                // filled with: a favourite gives setFavorite({id}, false) and takes the star away,
                // another project gives true and adds it.
                run = [this, id = project.id, favorite] {
                    if (context_.appVM) context_.appVM->setFavorite({id}, !favorite);
                };
                break;
            // Not reached, as dividers have already left the loop; the case makes the switch name
            // every action it deals with.
            case ProjectAction::divider: break;
        }
        // The connection keeps its own copy of `run`, and having this view as the context ends it
        // when the view is destroyed, even if a menu from projectMenu() lives on.
        connect(item, &QAction::triggered, this, run);
    }
}
