/*
 * Fills the "Project" box with rows that are made once and then given new texts, so a change of
 * project needs little more than label updates. The constructor, setProject, rebind and the
 * unreachable signal all lead to rebuild, which calls makeRows while there are no rows and
 * refreshFavorite after that. The build-folder row is a widget of its own: it reads sizes and
 * cleaning state from the app model and the status from the server model, and a task keyed by
 * project and status asks for measurements. The app model is held through QPointer and checked
 * before it is read, as it may be gone first.
 */
#include "Views/Overview/QMOverviewProjectInfoSection.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Overview/QMOverviewRows.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Common/QMBuildFolderClean.hpp"
#include "Views/Common/QMLocateProject.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"
#include "Views/Binding/QMViewTask.hpp"
#include "Views/Widgets/QMWrappedLabel.hpp"

#include "Views/Binding/QMModelBinding.hpp"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace style = qm::hostingStyle;
namespace rows = qm::overviewRows;

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// The folder path on one line, shortened in the middle when it does not fit;
// the whole path is what selecting and copying give. The label lays its text
// out whole while it paints a shortened one, so a selection is never made of
// part of the text: a press, a drag or a double-click selects the whole path,
// and that is what is painted as selected.
class MiddleElidedLabel : public QMWrappedLabel {
public:
    using QMWrappedLabel::QMWrappedLabel;
    // A width of 60 whatever the path lets the layout squeeze the label below its sizeHint;
    // paintEvent then shortens the text. The height is the base's.
    QSize minimumSizeHint() const override { return {60, QMWrappedLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override {
        const auto hint = QMWrappedLabel::sizeHint();
        // Asked at every layout: the path's width is measured once per path.
        if (measured_ != text()) {
            // The cache remembers which text it was measured for, so setText needs no hook here:
            // the next call sees the difference and measures again.
            measured_ = text();
            advance_ = fontMetrics().horizontalAdvance(measured_);
        }
        // A little slack over the measured width: a path that measures 200 asks for 204, and at
        // that width elidedText has no need to cut it.
        return {advance_ + 4, hint.height()};
    }

protected:
    // The base's painting is not called, so the text, the highlight and both colours come from
    // here. A path that fits comes back from elidedText unchanged.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
        const QRect area = contentsRect();
        if (hasSelectedText()) {
            // The highlight covers the painted text, not the whole label: text 180 wide in an area
            // of 300 gets a box of 180 at the aligned edge. The alignment must stay the same as in
            // drawText below, or the highlight would sit beside the text.
            const QRect painted = QStyle::alignedRect(
                layoutDirection(), Qt::AlignRight | Qt::AlignVCenter,
                QSize(std::min(fontMetrics().horizontalAdvance(shown), area.width()), fontMetrics().height()), area);
            painter.fillRect(painted, palette().color(QPalette::Highlight));
            painter.setPen(palette().color(QPalette::HighlightedText));
        } else {
            painter.setPen(palette().color(QPalette::WindowText));
        }
        painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, shown);
    }
    void changeEvent(QEvent* event) override {
        // The same path has another width in another font. Emptying the cached text makes the next
        // sizeHint measure again.
        if (event->type() == QEvent::FontChange) measured_.clear();
        QMWrappedLabel::changeEvent(event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (!selectWhole(event)) QMWrappedLabel::mousePressEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (!selectWhole(event)) QMWrappedLabel::mouseDoubleClickEvent(event);
    }
    // Moves and releases of the left button stop here, so that the base cannot turn the whole-path
    // selection into a partial one measured on its hidden full-length layout.
    void mouseMoveEvent(QMouseEvent* event) override {
        if (selecting(event)) event->accept();
        else QMWrappedLabel::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (selecting(event)) event->accept();
        else QMWrappedLabel::mouseReleaseEvent(event);
    }

private:
    // Both tests are needed: a move event has no button() and tells the held ones in buttons(),
    // while a release names its button in button() and no longer lists it in buttons().
    bool selecting(const QMouseEvent* event) const {
        return (textInteractionFlags() & Qt::TextSelectableByMouse) &&
               (event->button() == Qt::LeftButton || (event->buttons() & Qt::LeftButton));
    }
    bool selectWhole(QMouseEvent* event) {
        if (!selecting(event) || event->button() != Qt::LeftButton) return false;
        // With the focus on the label, the keyboard's copy command reaches it.
        setFocus(Qt::MouseFocusReason);
        setSelection(0, int(text().size()));
        // The selected look is painted by this class, so the repaint is asked for here.
        update();
        event->accept();
        return true;
    }

    // Mutable because sizeHint, which fills the cache, is const.
    mutable QString measured_;
    mutable int advance_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Build folder

QMBuildFolderRow::QMBuildFolderRow(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                                   QWidget* parent)
    : QWidget(parent), project_(project), appVM_(&appVM), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("buildFolderRow"));
    auto* content = new QHBoxLayout;
    content->setSpacing(8);
    usage_ = rows::value(QString(), "buildFolderUsage", this);
    content->addWidget(usage_);
    menu_ = new QMBuildFolderCleanMenu(appVM, project, this);
    content->addWidget(menu_);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(rows::labelled(QStringLiteral("Build Folder"), content, "buildFolderLabelled", this));

    // The first function gives the key a measurement belongs to, the second does the measuring. No
    // result is read here: the app model announces it with buildFolderUsageChanged, and refresh
    // takes it from the model's map.
    measuring_ = new QMViewTask(
        this, [this] { return measuringKey(); },
        [this]() -> qm::async<void> {
            QPointer<QMAppViewModel> appVM = appVM_;
            if (!appVM) co_return;
            auto measuring = appVM->refreshBuildFolderUsage({project_});
            co_await std::move(measuring);
        });
    connect(&appVM, &QMAppViewModel::buildFolderUsageChanged, this, &QMBuildFolderRow::refresh);
    connect(&appVM, &QMAppViewModel::cleaningBuildFolderIDsChanged, this, &QMBuildFolderRow::refresh);
    follow();
    refresh();
}

// follow runs only when the helper returns true. Connecting to the same model again would add a
// second copy of the lambda, and each status change would then be handled twice. The project comes
// last, so that label and key are made from the new server model.
void QMBuildFolderRow::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    if (qm::binding::rebind(serverVM_, serverVM, {this})) follow();
    setProject(project);
}

// The label takes the new status at once; the task is told next because the status is part of its
// key, and a build may have changed the folder's size.
void QMBuildFolderRow::follow() {
    connect(serverVM_, &QMServerViewModel::serverChanged, this, [this] {
        refresh();
        measuring_->refresh();
    });
}

void QMBuildFolderRow::setProject(const QMProject& project) {
    // Set before the rest, since refresh and measuringKey both read project_.
    project_ = project;
    menu_->setProject(project);
    refresh();
    measuring_->refresh();
}

QString QMBuildFolderRow::measuringKey() const {
    // A server model that is gone counts as stopped, here and in refresh, so key and label stay in
    // step.
    const auto status = serverVM_ ? serverVM_->status() : QMServerStatus::stopped;
    return text(project_.id.uuidString()) + QLatin1Char('|') + rows::statusText(status);
}

void QMBuildFolderRow::refresh() {
    if (!appVM_) return;
    // Stays empty while the model has no measurement for this project, which usageLabel is told
    // apart from a size of zero.
    std::optional<QMBuildFolder::Usage> usage;
    if (auto it = appVM_->buildFolderUsage().find(project_.id); it != appVM_->buildFolderUsage().end())
        usage = it->second;
    const bool cleaning = appVM_->cleaningBuildFolderIDs().count(project_.id) > 0;
    const auto status = serverVM_ ? serverVM_->status() : QMServerStatus::stopped;
    usage_->setText(QMBuildFolderText::usageLabel(usage, cleaning, status));
    // An empty string takes the tooltip away, so a breakdown from an earlier project or from
    // before a clean does not linger.
    usage_->setToolTip(usage && usage->total != 0 ? QMBuildFolderText::breakdown(*usage) : QString());
}

// ---------------------------------------------------------------------------
// Project section

QMOverviewProjectInfoSection::QMOverviewProjectInfoSection(const QMProject& project, QMAppViewModel& appVM,
                                                           QMServerViewModel& serverVM, QMOverviewState& state,
                                                           QWidget* parent)
    : QGroupBox(QStringLiteral("Project"), parent), project_(project), appVM_(&appVM), serverVM_(&serverVM),
      state_(state) {
    setObjectName(QStringLiteral("projectInfoSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    // A layout of its own inside the box, so that clearing the rows in rebuild leaves the
    // build-folder row alone.
    rows_ = new QVBoxLayout;
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(10);
    layout->addLayout(rows_);
    // The build-folder row stays through project changes: its measuring
    // follows the key, not the section's rebuilds.
    buildFolder_ = new QMBuildFolderRow(project, appVM, serverVM, this);
    layout->addWidget(buildFolder_);
    // The favourite can change elsewhere as well, for instance in the sidebar, and the box then
    // follows.
    connect(&appVM, &QMAppViewModel::sidebarLayoutChanged, this, &QMOverviewProjectInfoSection::refreshFavorite);
    connect(&appVM, &QMAppViewModel::unreachableProjectIDsChanged, this, &QMOverviewProjectInfoSection::rebuild);
    rebuild();
}

void QMOverviewProjectInfoSection::setProject(const QMProject& project) {
    project_ = project;
    rebuild();
    buildFolder_->setProject(project);
}

void QMOverviewProjectInfoSection::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    serverVM_ = &serverVM;
    project_ = project;
    rebuild();
    buildFolder_->rebind(project, serverVM);
}

namespace {

// Takes a row or a button away; it goes later, as it may be the sender of the
// signal being handled.
void drop(QWidget* widget) {
    if (!widget) return;
    widget->hide();
    // Without a parent the widget is out of the layout at once, so positions worked out next no
    // longer count it. deleteLater frees it once control is back in the event loop.
    widget->setParent(nullptr);
    widget->deleteLater();
}

}  // namespace

void QMOverviewProjectInfoSection::rebuild() {
    // Without the app model the rows go, and each pointer into them must be emptied too. name_
    // matters most: while it is set, makeRows is not called again.
    if (!appVM_) {
        rows::clear(rows_);
        favorite_ = nullptr;
        name_ = port_ = path_ = domain_ = nullptr;
        portRow_ = domainRow_ = nullptr;
        pathContent_ = nullptr;
        locate_ = nullptr;
        return;
    }
    // The rows every project has are made once; their texts follow the
    // project. The domain row and "Locate…" come and go with the need.
    if (!name_) makeRows();
    name_->setText(text(project_.name));
    port_->setText(QString::number(project_.port));
    path_->setText(QString::fromStdString(project_.path.string()));
    // Qt tooltips guess whether their text is markup, so the path goes through qm::outside::rich
    // and is not handed over raw.
    path_->setToolTip(qm::outside::rich(path_->text()));
    refreshFavorite();

    if (project_.domain && !domainRow_) {
        auto* domain = rows::value(QString(), "projectDomain", this);
        domain_ = domain;
        domain->setFont(rows::monospaced(font()));
        domainRow_ = rows::labelled(QStringLiteral("Domain"), domain, "domainRow", this);
        // The place is found from the port row: with name at 0, favourite at 1 and port at 2, the
        // domain goes in at 3 and the path moves to 4.
        rows_->insertWidget(rows_->indexOf(portRow_) + 1, domainRow_);
    } else if (!project_.domain && domainRow_) {
        drop(domainRow_);
        domainRow_ = nullptr;
        domain_ = nullptr;
    }
    // The two branches above keep domain_ set exactly while the project has a domain, which is
    // what allows the dereference here.
    if (domain_) domain_->setText(text(project_.domain->hostname));

    // The folder gets "Locate…" while it cannot be reached.
    const bool unreachable = appVM_->unreachableProjectIDs().count(project_.id) > 0;
    if (unreachable && !locate_) {
        locate_ = new QPushButton(QStringLiteral("Locate\u2026"), this);
        locate_->setObjectName(QStringLiteral("locateButton"));
        locate_->setToolTip(QStringLiteral("Choose where this project's folder is now"));
        // project_ is read at the click, not when the button is made, so a button kept through a
        // project change locates the project shown now.
        connect(locate_, &QPushButton::clicked, this, [this] {
            if (appVM_) QMLocateProject::run(project_, *appVM_, {}, {}, window());
        });
        pathContent_->addWidget(locate_);
    } else if (!unreachable && locate_) {
        // Locating the folder can make it reachable and lead here while the button's own click is
        // still being handled, hence drop and not delete.
        drop(locate_);
        locate_ = nullptr;
    }
}

// Runs while name_ is null and adds the rows in display order. rebuild relies on portRow_ being in
// rows_ and on pathContent_ being there to take "Locate…".
void QMOverviewProjectInfoSection::makeRows() {
    // Name, and the way to the project's settings.
    auto* nameContent = new QHBoxLayout;
    nameContent->setSpacing(6);
    name_ = rows::value(QString(), "projectName", this);
    nameContent->addWidget(name_);
    auto* settings = new QToolButton(this);
    settings->setObjectName(QStringLiteral("projectSettingsButton"));
    settings->setAutoRaise(true);
    settings->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("gearshape"), style::secondary(this), 14,
                                                devicePixelRatioF())));
    settings->setAccessibleName(QStringLiteral("Project Settings"));
    settings->setToolTip(QStringLiteral("Project Settings"));
    connect(settings, &QToolButton::clicked, this, [this] { state_.setShowProjectSettings(true); });
    nameContent->addWidget(settings);
    rows_->addWidget(rows::labelled(QStringLiteral("Name"), nameContent, "nameRow", this));

    // Favourite.
    auto* favoriteRow = new QWidget(this);
    favoriteRow->setObjectName(QStringLiteral("favoriteRow"));
    auto* favoriteLayout = new QVBoxLayout(favoriteRow);
    favoriteLayout->setContentsMargins(0, 0, 0, 0);
    favoriteLayout->setSpacing(2);
    favorite_ = new QCheckBox(QStringLiteral("Favorite"), favoriteRow);
    favorite_->setObjectName(QStringLiteral("favoriteToggle"));
    // Every way the box changes (a click, the keyboard, an accessible toggle)
    // stores; refreshFavorite changes it without a signal.
    connect(favorite_, &QCheckBox::toggled, this, [this](bool on) {
        // Stored only when it differs from the model, so a toggle that agrees with the stored
        // state writes nothing. The refresh after it sets the box to what the model holds, even if
        // the change was not taken.
        if (appVM_ && on != appVM_->sidebarLayout().isFavorite(project_.id)) appVM_->setFavorite({project_.id}, on);
        refreshFavorite();
    });
    favoriteLayout->addWidget(favorite_);
    auto* subtitle = style::label(QString::fromUtf8(favoriteSubtitle), style::caption(font()), style::secondary(this),
                                  "favoriteSubtitle", favoriteRow);
    // Indented to stand under the checkbox's text and not under its box.
    subtitle->setContentsMargins(24, 0, 0, 0);
    favoriteLayout->addWidget(subtitle);
    rows_->addWidget(favoriteRow);

    // Port (the domain row follows it while there is one).
    port_ = rows::value(QString(), "projectPort", this);
    port_->setFont(rows::monospaced(font()));
    portRow_ = rows::labelled(QStringLiteral("Port"), port_, "portRow", this);
    rows_->addWidget(portRow_);

    // The folder.
    pathContent_ = new QHBoxLayout;
    pathContent_->setSpacing(8);
    auto* path = new MiddleElidedLabel(QString(), this);
    path_ = path;
    path->setObjectName(QStringLiteral("projectPath"));
    // Plain text keeps a folder name with angle brackets from being read as markup, and keeps the
    // length of text() equal to what setSelection counts.
    path->setTextFormat(Qt::PlainText);
    qm::outside::selectable(path);
    style::setTextColor(path, style::secondary(this));
    // The stretch gives the path the spare width, while "Locate…" keeps its own size at the end of
    // the row.
    pathContent_->addWidget(path, 1);
    rows_->addWidget(rows::labelled(QStringLiteral("Path"), pathContent_, "pathRow", this));
}

void QMOverviewProjectInfoSection::refreshFavorite() {
    if (!favorite_ || !appVM_) return;
    // Without the blocker setChecked would fire toggled, whose handler writes to the model and
    // calls this method again.
    const QSignalBlocker quiet(favorite_);
    favorite_->setChecked(appVM_->sidebarLayout().isFavorite(project_.id));
}
