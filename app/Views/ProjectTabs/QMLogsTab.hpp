#pragma once

// The Logs tab of a project: the request log of its server as the server's
// model collects it (the proxy's entries and the server's own request lines),
// filtered by method and path; the filtered entries are copied, or saved as
// text or CSV, and the log can be cleared. The tab owns no log data.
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

    // The entries that pass the method and path filters, oldest first.
    const std::vector<QMLogEntry>& filteredLogs() const { return filtered_; }
    void setFilterMethod(std::optional<QMHTTPMethod> method);
    void setFilterPath(const QString& text);
    // Saves the filtered entries through a save panel.
    void exportLog(bool asCSV);
    const std::optional<std::string>& exportError() const { return exportError_; }

private:
    class Model;
    void refresh();
    void writeExport(bool asCSV, const std::string& file);

    QMProject project_;
    QPointer<QMServerViewModel> serverVM_;
    std::optional<QMHTTPMethod> filterMethod_;
    QString filterPath_;
    std::optional<std::string> exportError_;
    std::vector<QMLogEntry> filtered_;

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
