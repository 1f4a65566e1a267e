#pragma once

// The first window: the projects with their server status, Start and Stop for
// the selected ones, and a line saying who runs the services.

#include <QMainWindow>
#include <QPointer>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeView;
class QMAppViewModel;
class QMProjectTableModel;
class QMServerViewModel;

class QMProjectsWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit QMProjectsWindow(QMAppViewModel* state, QWidget* parent = nullptr);

    // Who runs the services, as the window's header says it; set by the shell.
    void setOwnerText(const QString& text);

private:
    void updateButtons();
    void updateNetwork();
    void act(int action);
    void addFolder();
    // Shows the console of the first selected project, following its lines.
    void showConsole();

    QPointer<QMAppViewModel> state_;
    QMProjectTableModel* model_ = nullptr;
    QTreeView* table_ = nullptr;
    QLabel* owner_ = nullptr;
    QLabel* network_ = nullptr;
    QLabel* empty_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* restart_ = nullptr;
    QPushButton* add_ = nullptr;
    QPlainTextEdit* console_ = nullptr;
    QPointer<QMServerViewModel> consoleSource_;
};
