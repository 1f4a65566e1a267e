/*
 * Reads a project's routes through the server view model and shows them in a table that can be
 * filtered. Reads run as coroutines: load counts and spawns one, run stores its outcome, and
 * render derives the whole tab from the stored routes, failure, read time and filter. Methods that
 * change this state call render afterwards instead of touching the widgets themselves. Four
 * stacked pages cover reading, failure, no routes and the table. Double-clicking a row opens its
 * route in the browser when openRoute's conditions hold.
 */
#include "Views/ProjectTabs/QMRoutesTab.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Async/QMFailureText.hpp"
#include "Services/Support/QMBrand.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/ProjectTabs/QMProjectTabsStyle.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QPainter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace {

// load stores this as the failure, so the failure page shows it in place of a real error.
constexpr const char* buildingMessage = "The project is building. Routes can be read once it finishes.";

// Spaces and tabs cut from both ends (line breaks stay).
QString trimmedBlanks(const QString& text) {
    // Both loops stop where the ends meet, so a text of nothing but blanks becomes empty, which
    // filtered takes as no filter.
    int start = 0, end = text.size();
    while (start < end && (text[start] == QLatin1Char(' ') || text[start] == QLatin1Char('\t'))) ++start;
    while (end > start && (text[end - 1] == QLatin1Char(' ') || text[end - 1] == QLatin1Char('\t'))) --end;
    return text.mid(start, end - start);
}

bool isDark() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

// The path column: the path, and beside a path with parameters its
// "parameter" badge, painted only for the rows in view.
class PathDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Rows without the parameter role are left to the standard delegate; renderTable sets that
    // role.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (!index.data(QMRoutesTab::parameterRole).toBool()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        const QString path = item.text;
        // With the text emptied, the style draws just the background and selection. The path is
        // drawn by hand below, where it can be shortened to leave room for the badge.
        item.text.clear();
        const auto* style = item.widget ? item.widget->style() : QApplication::style();
        // The cell's background and selection, then the path and the badge.
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);
        // The same inset Qt's common style puts beside item text, so these paths line up with
        // those of rows painted the standard way.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, item.widget) + 1;
        const QRect text =
            style->subElementRect(QStyle::SE_ItemViewItemText, &item, item.widget).adjusted(margin, 0, -margin, 0);
        QFont small = item.font;
        small.setPointSizeF(small.pointSizeF() * 0.75);
        const QFontMetrics smallMetrics(small);
        const QString label = QStringLiteral("parameter");
        const int badgeWidth = smallMetrics.horizontalAdvance(label) + 10;
        const QFontMetrics metrics(item.font);
        // Shortened in the middle, so both the start and the end of the path stay readable. With
        // 300 pixels of text width and a 70 pixel badge, the path gets 300 - 70 - 6 = 224. A
        // column narrower than the badge gives 0 instead of a negative width.
        const QString shown = metrics.elidedText(path, Qt::ElideMiddle, std::max(0, text.width() - badgeWidth - 6));
        // The view uses one painter for all its cells, so font, pen, brush and antialiasing must
        // be restored before the next one.
        painter->save();
        painter->setFont(item.font);
        painter->setPen(item.palette.color(QPalette::Normal, (item.state & QStyle::State_Selected)
                                                                 ? QPalette::HighlightedText
                                                                 : QPalette::Text));
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, shown);
        const int height = smallMetrics.height() + 2;
        // Placed by the width of the shortened path, so the badge follows the visible text by 6
        // pixels instead of sitting at the column's edge.
        const QRect badge(text.left() + metrics.horizontalAdvance(shown) + 6, text.center().y() - height / 2 + 1,
                          badgeWidth, height);
        QColor fill = qm::tabs::secondary();
        fill.setAlphaF(0.12f);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(badge, 7, 7);
        painter->setFont(small);
        painter->setPen(qm::tabs::secondary());
        painter->drawText(badge, Qt::AlignCenter, label);
        painter->restore();
    }
};

}  // namespace

// Sets the two replaceable hooks, builds the widgets, then connects and renders. The render comes
// last because it touches the toolbar, all the pages and the table, which must exist by then.
// Nothing is read here; that waits for the first show.
QMRoutesTab::QMRoutesTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                         QWidget* parent)
    : QWidget(parent), project_(project), appVM_(&appVM), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("routesTab"));
    // The hook holds a guarded pointer, so a read asked for after the view model is gone ends as a
    // failure instead of using a dead object.
    QPointer<QMServerViewModel> model(&serverVM);
    readRoutes = [model](QMProject project) -> qm::async<QMVaporCommand::RoutesOutcome> {
        if (!model) co_return QMVaporCommand::RoutesOutcome::failed("Couldn't run swift for this project.");
        auto reading = model->readRoutes(std::move(project));
        co_return co_await std::move(reading);
    };
    openURL = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(10, 10, 10, 10);
    toolbar->setSpacing(10);
    filterField_ = new QLineEdit(this);
    filterField_->setObjectName(QStringLiteral("routesFilter"));
    filterField_->setPlaceholderText(QStringLiteral("Filter by path\u2026"));
    filterField_->setAccessibleName(QStringLiteral("Filter routes by path"));
    filterField_->setMaximumWidth(260);
    filterField_->setClearButtonEnabled(true);
    // Typing goes through setFilter, the same way a filter set from code does.
    connect(filterField_, &QLineEdit::textChanged, this, &QMRoutesTab::setFilter);
    toolbar->addWidget(filterField_, 1);
    readAt_ = new QLabel(this);
    readAt_->setObjectName(QStringLiteral("routesReadAt"));
    qm::dbviews::makeSecondary(readAt_);
    toolbar->addWidget(readAt_);
    toolbar->addStretch(1);
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("routesCount"));
    qm::dbviews::makeSecondary(count_);
    toolbar->addWidget(count_);
    refresh_ = new QPushButton(this);
    refresh_->setObjectName(QStringLiteral("routesRefresh"));
    refresh_->setAccessibleName(QStringLiteral("Refresh routes"));
    auto* refreshLayout = new QHBoxLayout(refresh_);
    refreshLayout->setContentsMargins(8, 2, 8, 2);
    auto* spinner = new QProgressBar(refresh_);
    spinner->setObjectName(QStringLiteral("routesSpinner"));
    // An empty range makes the bar a busy indicator, as the read reports no progress.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    refreshLayout->addWidget(spinner, 0, Qt::AlignCenter);
    connect(refresh_, &QPushButton::clicked, this, &QMRoutesTab::load);
    toolbar->addWidget(refresh_);
    column->addLayout(toolbar);
    column->addWidget(qm::tabs::divider(this));

    content_ = new QStackedWidget(this);
    reading_ = qm::dbviews::emptyState(
        QStringLiteral("routesReading"), QStringLiteral("arrow.triangle.branch"), QStringLiteral("Reading Routes\u2026"),
        QStringLiteral("Quillmere is asking the app for its routes. The first read compiles the project."));
    content_->addWidget(reading_);
    // emptyState fills this in with the layout below the page's texts, where the button goes.
    QVBoxLayout* extras = nullptr;
    failed_ = qm::dbviews::emptyState(QStringLiteral("routesFailure"), QStringLiteral("exclamationmark.triangle"),
                                      QStringLiteral("Couldn\u2019t Read Routes"), QString(), &extras);
    tryAgain_ = new QPushButton(QStringLiteral("Try Again"), failed_);
    tryAgain_->setObjectName(QStringLiteral("routesTryAgain"));
    connect(tryAgain_, &QPushButton::clicked, this, &QMRoutesTab::load);
    extras->addWidget(tryAgain_, 0, Qt::AlignHCenter);
    content_->addWidget(failed_);
    none_ = qm::dbviews::emptyState(QStringLiteral("routesNone"), QStringLiteral("arrow.triangle.branch"),
                                    QStringLiteral("No Routes"),
                                    QStringLiteral("This project doesn\u2019t register any routes yet."));
    content_->addWidget(none_);
    table_ = new QTableWidget(0, 3, content_);
    table_->setObjectName(QStringLiteral("routesTable"));
    table_->setHorizontalHeaderLabels({QStringLiteral("Method"), QStringLiteral("Path"), QStringLiteral("Description")});
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setShowGrid(false);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setAlternatingRowColors(true);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    // Together with the handler below this keeps the method column between 60 and 90 pixels. The
    // minimum applies to all three columns.
    table_->horizontalHeader()->setMinimumSectionSize(60);
    table_->setColumnWidth(0, 70);
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    // The view doesn't take ownership of a delegate, so the table is made its parent.
    table_->setItemDelegateForColumn(1, new PathDelegate(table_));
    // Setting the width emits this signal again, but with 90, which no longer passes the test: a
    // drag to 120 is pulled back to 90 and the recursion ends there.
    connect(table_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int size) {
        if (section == 0 && size > 90) table_->setColumnWidth(0, 90);
    });
    // Takes the route's id from the method cell whichever column was clicked. The row number would
    // not do, since a filtered table's rows don't match the positions in routes_.
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        auto item = table_->item(row, 0);
        if (item) openRoute(item->data(Qt::UserRole).toString().toStdString());
    });
    content_->addWidget(table_);
    column->addWidget(content_, 1);

    // Building and running states belong to the server, so its changes must redraw the tab to
    // enable or disable the buttons.
    connect(&serverVM, &QMServerViewModel::serverChanged, this, &QMRoutesTab::render);
    render();
}

QMRoutesTab::~QMRoutesTab() = default;

// The same id means the same project with edited settings: the copy is replaced, for instance for
// later browser URLs, and the routes stay. With another id, the tasks, routes, failure and read
// time are dropped before the render, so nothing of the old project is shown under the new one.
void QMRoutesTab::setProject(const QMProject& project) {
    const bool another = project.id != project_.id;
    project_ = project;
    if (!another) return;
    // Another project: its own routes, read afresh.
    tasks_.clear();
    loading_ = 0;
    routes_.clear();
    failure_.reset();
    loadedAt_.reset();
    render();
    if (isVisible()) load();
}

// Starts the first read when the tab is first shown, so a tab that is never opened doesn't make
// the project compile. Later shows change nothing.
void QMRoutesTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    // A tab that shows routes or a failure does not read again by itself.
    if (routes_.empty() && !failure_) load();
}

// Without a server view model the project counts as not building.
bool QMRoutesTab::isBuilding() const { return serverVM_ && serverVM_->isBuildingOrStarting(); }

// Serves the first show, Refresh, Try Again and a change of project. While the project builds, no
// read is started; the failure text says why, and it takes precedence over routes already listed.
void QMRoutesTab::load() {
    if (isBuilding()) {
        failure_ = buildingMessage;
        render();
        return;
    }
    // A count rather than a flag, because reads can overlap: with two under way, the first to
    // finish leaves 1 and the tab still shows loading. It is raised before the spawn so that run
    // finds its own read counted.
    ++loading_;
    render();
    // Finished tasks are cleared out here, at the next load, since run doesn't remove its own
    // entry.
    std::erase_if(tasks_, [](const QMTask& task) { return task.isFinished(); });
    auto work = run(project_);
    tasks_.push_back(QMTask::spawn(std::move(work)));
}

// Turns one read into stored state. A thrown error becomes a failed outcome, so both ways out of
// the try reach the same code below and the count is lowered. The project is a parameter by value,
// which keeps it alive in the coroutine while the tab's own copy may change.
qm::async<void> QMRoutesTab::run(QMProject project) {
    QPointer<QMRoutesTab> self(this);
    QMVaporCommand::RoutesOutcome outcome = QMVaporCommand::RoutesOutcome::failed("Couldn't run swift for this project.");
    try {
        auto reading = readRoutes(std::move(project));
        outcome = co_await std::move(reading);
    } catch (...) {
        outcome = QMVaporCommand::RoutesOutcome::failed(qm::gui::failureText(std::current_exception()));
    }
    // The tab may have been destroyed during the wait. No member may be touched between the
    // co_await and this test.
    if (!self) co_return;
    if (auto* listed = std::get_if<QMVaporCommand::RoutesOutcome::Routes>(&outcome.value)) {
        routes_ = std::move(listed->routes);
        failure_.reset();
        loadedAt_ = qm::date::now();
    } else {
        // The routes and read time of the last good read are kept, so the toolbar still describes
        // them while the failure page is shown.
        failure_ = std::get<QMVaporCommand::RoutesOutcome::Failed>(outcome.value).message;
    }
    // setProject may have reset the count to 0 since this read began, so it is kept from going
    // negative.
    loading_ = std::max(0, loading_ - 1);
    render();
}

// Matches the trimmed filter anywhere in the path or the method, ignoring case and keeping the
// order read. "get" therefore finds GET routes and also a POST to /widgets.
std::vector<QMRoute> QMRoutesTab::filtered() const {
    const QString needle = trimmedBlanks(filter_).toLower();
    if (needle.isEmpty()) return routes_;
    std::vector<QMRoute> list;
    for (const auto& route : routes_)
        if (QString::fromStdString(route.path).toLower().contains(needle) ||
            QString::fromStdString(route.method).toLower().contains(needle))
            list.push_back(route);
    return list;
}

// Called by the field while typing and usable from code. The field is written just when its text
// differs, so typing doesn't disturb the cursor, and its signal is blocked then because it would
// call this method again.
void QMRoutesTab::setFilter(const QString& text) {
    filter_ = text;
    if (filterField_->text() != text) {
        const QSignalBlocker block(filterField_);
        filterField_->setText(text);
    }
    render();
}

// Compares exact upper-case names; HEAD, OPTIONS or a lower-case "get" fall through to the
// secondary shade.
QColor QMRoutesTab::methodColor(const std::string& method) {
    if (method == "GET") return qm::tabs::green();
    if (method == "POST") return QMBrand::emberText(isDark());
    if (method == "PUT" || method == "PATCH") return qm::tabs::orange();
    if (method == "DELETE") return qm::tabs::red();
    return qm::tabs::secondary();
}

// Opens a route just when a browser could show it: a GET, since an address opened there is fetched
// with GET, without parameters, since there are no values to fill in, and with the server running.
// An id no longer in the list, or a project that yields no URL, is ignored silently.
void QMRoutesTab::openRoute(const std::string& routeID) {
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const QMRoute& r) { return r.id() == routeID; });
    if (it == routes_.end()) return;
    if (it->method != "GET" || it->isParameterized()) return;
    if (!serverVM_ || serverVM_->status() != QMServerStatus::running) return;
    const bool routing = appVM_ && appVM_->testRoutingEnabled();
    if (auto url = project_.browserURL(it->path, routing); url && openURL) openURL(*url);
}

// Brings the widgets in line with the stored state and changes none of that state, so it can be
// called after any change, in any order.
void QMRoutesTab::render() {
    const bool building = isBuilding();
    const bool loading = isLoading();
    if (loadedAt_) {
        using namespace std::chrono;
        const auto ms = duration_cast<milliseconds>(loadedAt_->time_since_epoch()).count();
        readAt_->setText(QStringLiteral("Read ") + QLocale::system().toString(
                                                       QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat));
    }
    readAt_->setVisible(loadedAt_.has_value());
    const auto shown = filtered();
    // Counts the filtered routes, not all that were read: a filter matching one of twelve shows "1
    // route".
    count_->setText(shown.size() == 1 ? QStringLiteral("1 route") : QStringLiteral("%1 routes").arg(shown.size()));
    refresh_->setEnabled(!loading && !building);
    refresh_->findChild<QProgressBar*>()->setVisible(loading);
    refresh_->setText(loading ? QString() : QStringLiteral("Refresh"));
    refresh_->setIcon(loading ? QIcon()
                              : QIcon(qm::symbols::pixmap(QStringLiteral("arrow.clockwise"), qm::tabs::secondary(), 14,
                                                          devicePixelRatioF())));
    if (loading) refresh_->setMinimumWidth(refresh_->sizeHint().width());
    tryAgain_->setEnabled(!building);

    // The order of these cases matters. The reading page appears just when there are no routes to
    // keep on screen, so a refresh leaves the table or failure up with the spinner in the button.
    // A failure comes before the routes, which may still be held from an earlier read. The third
    // test looks at all routes, so a filter without matches shows an empty table rather than "No
    // Routes".
    if (loading && routes_.empty()) {
        content_->setCurrentWidget(reading_);
    } else if (failure_) {
        qm::dbviews::descriptionLabel(failed_)->setText(QString::fromStdString(*failure_));
        content_->setCurrentWidget(failed_);
    } else if (!routes_.empty()) {
        renderTable();
        content_->setCurrentWidget(table_);
    } else {
        content_->setCurrentWidget(none_);
    }
}

// Rebuilds the rows from scratch on every call, including each keystroke in the filter. The table
// owns the items it is given and deletes the old ones when they are cleared.
void QMRoutesTab::renderTable() {
    const auto shown = filtered();
    table_->clearContents();
    table_->setRowCount(static_cast<int>(shown.size()));
    const QFont methodFont = qm::tabs::monospaced(font().pointSizeF() * 0.85, QFont::DemiBold);
    const QFont pathFont = qm::tabs::monospaced(font().pointSizeF());
    for (int row = 0; row < static_cast<int>(shown.size()); ++row) {
        const auto& route = shown[static_cast<std::size_t>(row)];
        auto* method = new QTableWidgetItem(QString::fromStdString(route.method));
        // The id travels with the method cell, where the double-click handler looks for it; moving
        // it to another column breaks opening.
        method->setData(Qt::UserRole, QString::fromStdString(route.id()));
        method->setFont(methodFont);
        method->setForeground(methodColor(route.method));
        table_->setItem(row, 0, method);
        auto* path = new QTableWidgetItem(QString::fromStdString(route.path));
        path->setFont(pathFont);
        table_->setItem(row, 1, path);
        // The delegate paints the badge beside it.
        if (route.isParameterized()) path->setData(parameterRole, true);
        // A route without a description gets an empty cell.
        auto* details = new QTableWidgetItem(QString::fromStdString(route.details.value_or("")));
        details->setForeground(qm::tabs::secondary());
        table_->setItem(row, 2, details);
    }
}
