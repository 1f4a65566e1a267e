#pragma once

// The Logs tab of a project: the request log of its server as the server's
// model collects it (the proxy's entries and the server's own request lines),
// filtered by method and path; the filtered entries are copied, or saved as
// text or CSV, and the log can be cleared. The tab owns no log data: its list
// holds the numbers of the entries it shows.
//
// A busy server logs thousands of requests a second. The tab takes them at
// most once a frame, and then only what arrived since it last looked: new
// entries that pass the filters are appended, entries the log dropped leave
// the top of the list. While the tab is hidden it does nothing; it catches up
// when it shows again.
//
// Object names: "logsTab"; "logMethod" (the method picker), "logFilter",
// "logCount", "logExport" (its menu's actions "logCopy", "logExportText",
// "logExportCSV"), "logClear", "logList", the empty state "logEmptyState"; the
// save panel "exportLogPanel" and the alert "logErrorAlert".

#include <QObject>  // before the kit's headers, which moc reads only after Qt's

#include "Models/QMLogEntry.hpp"
#include "Models/QMProject.hpp"

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QMAppViewModel;
class QMServerViewModel;
class QPushButton;
class QStackedWidget;
class QToolButton;

class QMLogsTab : public QWidget {
    Q_OBJECT

public:
    QMLogsTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM, QWidget* parent = nullptr);
    ~QMLogsTab() override;

    void setProject(const QMProject& project);

    // The entries that pass the method and path filters, oldest first, as
    // the list shows them.
    std::vector<QMLogEntry> filteredLogs() const;
    void setFilterMethod(std::optional<QMHTTPMethod> method);
    void setFilterPath(const QString& text);
    // Saves the filtered entries through a save panel.
    void exportLog(bool asCSV);
    const std::optional<std::string>& exportError() const { return exportError_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    class Model;
    bool passes(const QMLogEntry& entry) const;
    // The log changed: the list follows within a frame, unless hidden.
    void logChanged();
    // Brings the list up to date with what the log holds now.
    void catchUp();
    // Lists every entry of the log again (the filters changed).
    void rebuild();
    void refreshLabels();
    void writeExport(bool asCSV, const std::string& file);

    QMProject project_;
    QPointer<QMServerViewModel> serverVM_;
    std::optional<QMHTTPMethod> filterMethod_;
    QString filterPath_;
    std::optional<std::string> exportError_;
    // The entries before this number have been looked at.
    std::uint64_t seen_ = 0;
    std::uint64_t revision_ = 0;
    // The log changed while the tab was hidden; the filters changed since
    // the list was built.
    bool stale_ = false;
    bool refilter_ = false;
    class QTimer* frame_ = nullptr;

    Model* model_ = nullptr;
    QComboBox* method_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QLabel* count_ = nullptr;
    QToolButton* export_ = nullptr;
    QPushButton* clear_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QListView* list_ = nullptr;
    QWidget* empty_ = nullptr;
};
