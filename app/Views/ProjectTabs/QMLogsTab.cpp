#include "Views/ProjectTabs/QMLogsTab.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMDate.hpp"
#include "Services/Projects/Servers/QMLogExport.hpp"
#include "ViewModels/QMServerViewModel.hpp"
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/ProjectTabs/QMLogRow.hpp"
#include "Views/ProjectTabs/QMProjectTabsStyle.hpp"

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
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>

// The filtered entries as the list shows them. Appended entries are inserted,
// so the list keeps its scroll position while requests arrive.
class QMLogsTab::Model final : public QAbstractListModel {
public:
    explicit Model(QObject* parent) : QAbstractListModel(parent) {}

    void setEntries(const std::vector<QMLogEntry>* entries, std::size_t oldCount, bool appendedOnly) {
        if (appendedOnly && entries->size() > oldCount) {
            beginInsertRows({}, static_cast<int>(oldCount), static_cast<int>(entries->size()) - 1);
            entries_ = entries;
            endInsertRows();
            return;
        }
        if (appendedOnly && entries->size() == oldCount) {
            entries_ = entries;
            return;
        }
        beginResetModel();
        entries_ = entries;
        endResetModel();
    }

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() || !entries_ ? 0 : static_cast<int>(entries_->size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!entries_ || index.row() < 0 || index.row() >= static_cast<int>(entries_->size())) return {};
        const auto& entry = (*entries_)[static_cast<std::size_t>(index.row())];
        if (role == QMLogRow::entryRole) return QVariant::fromValue(static_cast<const void*>(&entry));
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return QMLogRow::methodText(entry.method) + QLatin1Char(' ') + QString::fromStdString(entry.path) +
                   QLatin1Char(' ') + QMLogRow::statusText(entry) + QLatin1Char(' ') +
                   QMLogRow::formattedDuration(entry);
        return {};
    }

private:
    const std::vector<QMLogEntry>* entries_ = nullptr;
};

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
    auto* copy = menu->addAction(QStringLiteral("Copy"));
    copy->setObjectName(QStringLiteral("logCopy"));
    connect(copy, &QAction::triggered, this, [this] {
        QGuiApplication::clipboard()->clear();
        QGuiApplication::clipboard()->setText(QString::fromStdString(QMLogExport::plainText(filtered_)));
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
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setItemDelegate(new QMLogRow(list_));
    model_ = new Model(list_);
    list_->setModel(model_);
    content_->addWidget(list_);
    empty_ = qm::dbviews::emptyState(QStringLiteral("logEmptyState"), QStringLiteral("list.bullet.rectangle"),
                                     QStringLiteral("No Logs"), QString());
    content_->addWidget(empty_);
    column->addWidget(content_, 1);

    connect(&serverVM, &QMServerViewModel::requestLogChanged, this, &QMLogsTab::refresh);
    connect(&serverVM, &QMServerViewModel::serverChanged, this, &QMLogsTab::refresh);
    refresh();
}

QMLogsTab::~QMLogsTab() = default;

void QMLogsTab::setProject(const QMProject& project) { project_ = project; }

void QMLogsTab::setFilterMethod(std::optional<QMHTTPMethod> method) {
    filterMethod_ = method;
    const int index = method_->findData(method ? static_cast<int>(*method) : -1);
    if (index != method_->currentIndex()) {
        const QSignalBlocker block(method_);
        method_->setCurrentIndex(index);
    }
    refresh();
}

void QMLogsTab::setFilterPath(const QString& text) {
    filterPath_ = text;
    if (filter_->text() != text) {
        const QSignalBlocker block(filter_);
        filter_->setText(text);
    }
    refresh();
}

void QMLogsTab::refresh() {
    std::vector<QMLogEntry> next;
    if (serverVM_)
        for (const auto& entry : serverVM_->requestLog()) {
            if (filterMethod_ && entry.method != *filterMethod_) continue;
            // The filter text is used as typed.
            if (!filterPath_.isEmpty() &&
                !QString::fromStdString(entry.path).contains(filterPath_, Qt::CaseInsensitive))
                continue;
            next.push_back(entry);
        }
    // Only appended: the entries shown so far are the first ones, unchanged.
    bool appendedOnly = next.size() >= filtered_.size();
    for (std::size_t i = 0; appendedOnly && i < filtered_.size(); ++i) appendedOnly = next[i] == filtered_[i];
    const auto oldCount = filtered_.size();
    filtered_ = std::move(next);
    model_->setEntries(&filtered_, oldCount, appendedOnly);

    const bool hasLogs = serverVM_ && !serverVM_->requestLog().empty();
    count_->setText(QString::number(filtered_.size()) + QStringLiteral(" requests"));
    export_->setEnabled(!filtered_.empty());
    clear_->setEnabled(hasLogs);
    content_->setCurrentWidget(filtered_.empty() ? empty_ : static_cast<QWidget*>(list_));
    const bool running = serverVM_ && serverVM_->status() == QMServerStatus::running;
    qm::dbviews::descriptionLabel(empty_)->setText(
        running ? QStringLiteral("No requests have been logged yet. Make a request to your Vapor server.")
                : QStringLiteral("Start the server to begin capturing request logs."));
}

void QMLogsTab::exportLog(bool asCSV) {
    const std::string extension = asCSV ? "csv" : "txt";
    auto* panel = qm::tabs::savePanel(
        this, QStringLiteral("exportLogPanel"), asCSV ? QStringLiteral("Export as CSV") : QStringLiteral("Export as Text"),
        QString::fromStdString(QMLogExport::suggestedFilename(project_.name, qm::date::now(), extension)));
    panel->setNameFilter(asCSV ? QStringLiteral("Comma-separated text (*.csv)") : QStringLiteral("Plain text (*.txt)"));
    panel->setDefaultSuffix(QString::fromStdString(extension));
    QPointer<QMLogsTab> self(this);
    connect(panel, &QFileDialog::fileSelected, this, [self, asCSV](const QString& file) {
        if (self && !file.isEmpty()) self->writeExport(asCSV, file.toStdString());
    });
    panel->open();
}

void QMLogsTab::writeExport(bool asCSV, const std::string& file) {
    // The entries as they are filtered now.
    const std::string content = asCSV ? QMLogExport::csv(filtered_) : QMLogExport::plainText(filtered_);
    try {
        qm::file::writeAtomically(std::filesystem::path(file), content);
    } catch (const std::exception& error) {
        exportError_ = error.what();
        auto* alert = qm::tabs::alert(this, QStringLiteral("logErrorAlert"), QStringLiteral("Couldn\u2019t Save the Log"),
                                      QString::fromStdString(*exportError_));
        connect(alert, &QMessageBox::finished, this, [this] { exportError_.reset(); });
    }
}
