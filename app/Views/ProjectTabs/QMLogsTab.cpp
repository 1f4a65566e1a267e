/*
 * Keeps a list of request log entries in step with a server model that numbers its entries. A
 * change signal reaches logChanged(), which starts a one-shot timer; catchUp() then trims, extends
 * or refreshes the rows, using `seen_` and `revision_` to tell what is new. A changed filter sets
 * `refilter_`, which turns the next catchUp() into a full rebuild(). Both paths end by laying out
 * the list and refreshing the labels. Copying and exporting read the model's rows, not the log.
 */
#include "Views/ProjectTabs/QMLogsTab.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMDate.hpp"
#include "Services/Projects/Servers/QMLogExport.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/ProjectTabs/QMLogRow.hpp"
#include "Views/ProjectTabs/QMProjectTabsStyle.hpp"
#include "Views/Widgets/QMMenuAccessible.hpp"

#include <QAbstractListModel>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <filesystem>

namespace {
// How long changes of the log gather before the list takes them: a frame.
constexpr int frameMilliseconds = 16;
}  // namespace

// The filtered entries as the list shows them, oldest first: each with its
// number in the server model's log and a copy of it, so that a row shows what
// it was given even once the log, flooded between two frames, let go of it.
// Rows are inserted at the end and removed at the top, so the list keeps its
// scroll position while requests arrive.
class QMLogsTab::Model final : public QAbstractListModel {
public:
    struct Row {
        // Numbers ascend from row to row, since entries are added in log order; dropBefore()
        // relies on it.
        std::uint64_t number = 0;
        QMLogEntry entry;
    };

    explicit Model(QObject* parent) : QAbstractListModel(parent) {}

    void setServer(const QMServerViewModel* server) { server_ = server; }
    const std::deque<Row>& rows() const { return rows_; }

    // A model reset makes the view forget its selection, so this serves full rebuilds, while
    // ordinary updates go through dropBefore() and append().
    void reset(std::deque<Row> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }

    // Removes the rows of entries numbered below `first`.
    void dropBefore(std::uint64_t first) {
        // The search stops at the first row to keep. With rows numbered 3, 5 and 9 and `first` 6,
        // two rows go, and the view is told of rows 0 to 1.
        const auto gone = std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.number >= first; });
        const auto count = static_cast<int>(gone - rows_.begin());
        // With nothing to remove, the range announced below would end at row -1, which is not
        // valid.
        if (count == 0) return;
        beginRemoveRows({}, 0, count - 1);
        rows_.erase(rows_.begin(), gone);
        endRemoveRows();
    }

    void append(std::vector<Row> more) {
        if (more.empty()) return;
        const int from = static_cast<int>(rows_.size());
        // The last row announced is inclusive: 3 entries joining 10 rows are rows 10 to 12.
        beginInsertRows({}, from, from + static_cast<int>(more.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        endInsertRows();
    }

    // Some entries changed in place: the rows take them again.
    void refreshAll() {
        if (rows_.empty() || !server_) return;
        // A row whose entry the server model no longer finds keeps the copy it has.
        for (auto& row : rows_)
            if (const auto* entry = server_->requestLogEntry(row.number)) row.entry = *entry;
        Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    }

    int rowCount(const QModelIndex& parent) const override {
        // The list is flat: only the invisible root has rows, and a row has no children.
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
        const auto& entry = rows_[static_cast<std::size_t>(index.row())].entry;
        // The type must stay `const void*`, which QMLogRow::paint() asks for. The pointer goes
        // into the deque, where adding at the end and erasing at the front leave the remaining
        // elements in place; a reset or the row's removal ends its validity.
        if (role == QMLogRow::entryRole) return QVariant::fromValue(static_cast<const void*>(&entry));
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return QMLogRow::methodText(entry.method) + QLatin1Char(' ') + QString::fromStdString(entry.path) +
                   QLatin1Char(' ') + QMLogRow::statusText(entry) + QLatin1Char(' ') +
                   QMLogRow::formattedDuration(entry);
        return {};
    }

private:
    QPointer<const QMServerViewModel> server_;
    std::deque<Row> rows_;
};

// Builds the toolbar above a stack of two pages, the list and the empty state, then connects the
// server model and fills the list once. The filter slots lead to catchUp(), which uses the timer
// and the model, so nothing may trigger them before both exist.
QMLogsTab::QMLogsTab(const QMProject& project, QMAppViewModel&, QMServerViewModel& serverVM, QWidget* parent)
    : QWidget(parent), project_(project), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("logsTab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(12, 8, 12, 8);
    toolbar->setSpacing(12);
    method_ = new QComboBox(this);
    method_->setObjectName(QStringLiteral("logMethod"));
    method_->setToolTip(QStringLiteral("Method"));
    method_->setFixedWidth(150);
    // The items are added before the signal is connected: the first one changes the current index,
    // and the slot would reach catchUp() while `frame_` is still null. The data -1 stands for no
    // method filter.
    method_->addItem(QStringLiteral("All Methods"), -1);
    for (auto method : qm::allHTTPMethods) method_->addItem(QMLogRow::methodText(method), static_cast<int>(method));
    connect(method_, &QComboBox::currentIndexChanged, this, [this](int index) {
        const int value = method_->itemData(index).toInt();
        setFilterMethod(value < 0 ? std::nullopt : std::optional(static_cast<QMHTTPMethod>(value)));
    });
    toolbar->addWidget(method_);
    filter_ = new QLineEdit(this);
    filter_->setObjectName(QStringLiteral("logFilter"));
    filter_->setPlaceholderText(QStringLiteral("Filter by path\u2026"));
    filter_->setAccessibleName(QStringLiteral("Filter requests by path"));
    filter_->setClearButtonEnabled(true);
    connect(filter_, &QLineEdit::textChanged, this, &QMLogsTab::setFilterPath);
    toolbar->addWidget(filter_, 1);
    toolbar->addStretch(0);
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("logCount"));
    qm::dbviews::makeSecondary(count_);
    toolbar->addWidget(count_);
    export_ = qm::tabs::symbolButton(QStringLiteral("Export"), QStringLiteral("square.and.arrow.up"),
                                     QStringLiteral("logExport"), this);
    export_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(export_);
    qm::accessibility::nameMenu(menu, QStringLiteral("Export"));
    auto* copy = menu->addAction(QStringLiteral("Copy"));
    copy->setObjectName(QStringLiteral("logCopy"));
    connect(copy, &QAction::triggered, this, [this] {
        QGuiApplication::clipboard()->clear();
        QGuiApplication::clipboard()->setText(QString::fromStdString(QMLogExport::plainText(filteredLogs())));
    });
    auto* asText = menu->addAction(QStringLiteral("Export as Text\u2026"));
    asText->setObjectName(QStringLiteral("logExportText"));
    connect(asText, &QAction::triggered, this, [this] { exportLog(false); });
    auto* asCSV = menu->addAction(QStringLiteral("Export as CSV\u2026"));
    asCSV->setObjectName(QStringLiteral("logExportCSV"));
    connect(asCSV, &QAction::triggered, this, [this] { exportLog(true); });
    export_->setMenu(menu);
    toolbar->addWidget(export_);
    clear_ = new QPushButton(QStringLiteral("Clear"), this);
    clear_->setObjectName(QStringLiteral("logClear"));
    connect(clear_, &QPushButton::clicked, this, [this] {
        if (serverVM_) serverVM_->clearRequestLog();
    });
    toolbar->addWidget(clear_);
    column->addLayout(toolbar);
    column->addWidget(qm::tabs::divider(this));

    content_ = new QStackedWidget(this);
    list_ = new QListView(content_);
    list_->setObjectName(QStringLiteral("logList"));
    list_->setAccessibleName(QStringLiteral("Requests"));
    // The view may take one row's size for all of them, which keeps laying out thousands of rows
    // cheap. Rows must therefore stay equally high.
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A view does not own its delegate, so the list is made its parent.
    list_->setItemDelegate(new QMLogRow(list_));
    model_ = new Model(list_);
    model_->setServer(&serverVM);
    list_->setModel(model_);
    content_->addWidget(list_);
    empty_ = qm::dbviews::emptyState(QStringLiteral("logEmptyState"), QStringLiteral("list.bullet.rectangle"),
                                     QStringLiteral("No Logs"), QString());
    content_->addWidget(empty_);
    column->addWidget(content_, 1);

    frame_ = new QTimer(this);
    // However many signals arrive while the timer runs, they end in one catchUp(): changes at 0, 5
    // and 12 ms are taken together at about 16 ms.
    frame_->setSingleShot(true);
    frame_->setInterval(frameMilliseconds);
    connect(frame_, &QTimer::timeout, this, &QMLogsTab::catchUp);
    connect(&serverVM, &QMServerViewModel::requestLogChanged, this, &QMLogsTab::logChanged);
    // The server's state matters here too, as the empty page's text depends on whether it is
    // running.
    connect(&serverVM, &QMServerViewModel::serverChanged, this, &QMLogsTab::logChanged);
    // Called directly, because catchUp() would put the work off while the tab is not yet visible.
    rebuild();
}

QMLogsTab::~QMLogsTab() = default;

// The list does not depend on the record; its name goes into the suggested export filename.
void QMLogsTab::setProject(const QMProject& project) { project_ = project; }

// Runs both for a choice in the picker and for a call from code, so it also brings the picker in
// line with the filter.
void QMLogsTab::setFilterMethod(std::optional<QMHTTPMethod> method) {
    filterMethod_ = method;
    const int index = method_->findData(method ? static_cast<int>(*method) : -1);
    if (index != method_->currentIndex()) {
        // Without the blocker, moving the picker would call this method again from within itself.
        const QSignalBlocker block(method_);
        method_->setCurrentIndex(index);
    }
    // Set before catchUp(), which returns early while the tab is hidden; the flag then survives
    // until showEvent() acts on it.
    refilter_ = true;
    catchUp();
}

void QMLogsTab::setFilterPath(const QString& text) {
    filterPath_ = text;
    // While the user types, the field already holds this text. Setting it again would move the
    // cursor to the end.
    if (filter_->text() != text) {
        const QSignalBlocker block(filter_);
        filter_->setText(text);
    }
    refilter_ = true;
    catchUp();
}

std::vector<QMLogEntry> QMLogsTab::filteredLogs() const {
    std::vector<QMLogEntry> entries;
    // Once the server model is gone the answer is empty, even if the list has not been cleared
    // yet.
    if (!serverVM_) return entries;
    entries.reserve(model_->rows().size());
    for (const auto& row : model_->rows()) entries.push_back(row.entry);
    return entries;
}

// An entry must pass both filters, and an unset filter lets everything through. The path match
// ignores case and may lie anywhere: "api" finds "/API/users".
bool QMLogsTab::passes(const QMLogEntry& entry) const {
    if (filterMethod_ && entry.method != *filterMethod_) return false;
    // The filter text is used as typed.
    return filterPath_.isEmpty() || QString::fromStdString(entry.path).contains(filterPath_, Qt::CaseInsensitive);
}

void QMLogsTab::logChanged() {
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    // A running timer is left alone. Restarting it on each signal would keep pushing the update
    // back for as long as requests arrive less than a frame apart.
    if (!frame_->isActive()) frame_->start();
}

void QMLogsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The widget already counts as visible inside its show event, so catchUp() does the work
    // instead of marking the list stale again.
    if (stale_ || refilter_) catchUp();
}

void QMLogsTab::catchUp() {
    // Filter changes and showEvent() call this directly; a frame still pending would only repeat
    // the work.
    frame_->stop();
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    stale_ = false;
    // With new filters the rows shown say nothing about which older entries pass, so the whole log
    // is read again. With the server model gone, rebuild() empties the list.
    if (refilter_ || !serverVM_) {
        rebuild();
        return;
    }
    // Entries the log no longer holds leave the top; new ones that pass the
    // filters join the bottom.
    model_->dropBefore(serverVM_->requestLogFirst());
    std::vector<Model::Row> fresh;
    const auto end = serverVM_->requestLogEnd();
    // `end` is one past the last entry. The log may have dropped entries never looked at: with
    // `seen_` at 100 and a log now holding 250 to 399, reading starts at 250.
    for (auto number = std::max(seen_, serverVM_->requestLogFirst()); number < end; ++number)
        if (const auto& entry = *serverVM_->requestLogEntry(number); passes(entry)) fresh.push_back({number, entry});
    // Advances past rejected entries too, so they are not tested again until a filter changes.
    seen_ = end;
    model_->append(std::move(fresh));
    // A new revision means entries already listed may have changed, which their numbers cannot
    // show. The rows' copies are renewed after the append, without running the filters again.
    if (serverVM_->requestLogRevision() != revision_) {
        revision_ = serverVM_->requestLogRevision();
        model_->refreshAll();
    }
    // The list lays its rows out now, not in a turn of its own: under a flood
    // the window would otherwise paint between the change and that turn, rows
    // without places, an empty list under the count, frame after frame.
    list_->doItemsLayout();
    refreshLabels();
}

// Reads the log from its first entry and replaces all rows at once. Recording `seen_` and
// `revision_` lets the next catchUp() continue from here without adding the same entries twice.
void QMLogsTab::rebuild() {
    refilter_ = false;
    std::deque<Model::Row> rows;
    if (serverVM_) {
        const auto end = serverVM_->requestLogEnd();
        for (auto number = serverVM_->requestLogFirst(); number < end; ++number)
            if (const auto& entry = *serverVM_->requestLogEntry(number); passes(entry)) rows.push_back({number, entry});
        seen_ = end;
        revision_ = serverVM_->requestLogRevision();
    }
    model_->reset(std::move(rows));
    list_->doItemsLayout();
    refreshLabels();
}

// Two counts decide what is enabled: Export follows the filtered rows, Clear the whole log. With
// 40 entries logged and none passing the filters, Export is off and Clear stays on.
void QMLogsTab::refreshLabels() {
    const auto shown = model_->rows().size();
    const bool hasLogs = serverVM_ && !serverVM_->requestLog().empty();
    count_->setText(QString::number(shown) + QStringLiteral(" requests"));
    export_->setEnabled(shown > 0);
    clear_->setEnabled(hasLogs);
    content_->setCurrentWidget(shown == 0 ? empty_ : static_cast<QWidget*>(list_));
    const bool running = serverVM_ && serverVM_->status() == QMServerStatus::running;
    qm::dbviews::descriptionLabel(empty_)->setText(
        running ? QStringLiteral("No requests have been logged yet. Make a request to your Vapor server.")
                : QStringLiteral("Start the server to begin capturing request logs."));
}

// open() returns at once, so the file is written later, when the panel reports a choice;
// cancelling writes nothing. The suggested name is worked out when the panel opens, the content
// when a file is chosen.
void QMLogsTab::exportLog(bool asCSV) {
    const std::string extension = asCSV ? "csv" : "txt";
    auto* panel = qm::tabs::savePanel(
        this, QStringLiteral("exportLogPanel"), asCSV ? QStringLiteral("Export as CSV") : QStringLiteral("Export as Text"),
        QString::fromStdString(QMLogExport::suggestedFilename(project_.name, qm::date::now(), extension)));
    panel->setNameFilter(asCSV ? QStringLiteral("Comma-separated text (*.csv)") : QStringLiteral("Plain text (*.txt)"));
    // Added when the typed name has no extension: "requests" becomes "requests.csv" for a CSV
    // export.
    panel->setDefaultSuffix(QString::fromStdString(extension));
    QPointer<QMLogsTab> self(this);
    connect(panel, &QFileDialog::fileSelected, this, [self, asCSV](const QString& file) {
        if (self && !file.isEmpty()) self->writeExport(asCSV, file.toStdString());
    });
    panel->open();
}

void QMLogsTab::writeExport(bool asCSV, const std::string& file) {
    // The entries as they are filtered now.
    const auto entries = filteredLogs();
    const std::string content = asCSV ? QMLogExport::csv(entries) : QMLogExport::plainText(entries);
    // A failed write is caught here, since an exception must not escape into Qt's event handling.
    try {
        qm::file::writeAtomically(std::filesystem::path(file), content);
    } catch (const std::exception& error) {
        exportError_ = error.what();
        auto* alert = qm::tabs::alert(this, QStringLiteral("logErrorAlert"), QStringLiteral("Couldn\u2019t Save the Log"),
                                      QString::fromStdString(*exportError_));
        // The error stays readable through exportError() until the alert is closed.
        connect(alert, &QMessageBox::finished, this, [this] { exportError_.reset(); });
    }
}
