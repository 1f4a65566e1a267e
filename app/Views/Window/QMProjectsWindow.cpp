/*
 * Shows the projects in a table with buttons that act on the selected ones, the console of one
 * selected project, and a status line about the network services. The state object owns the data:
 * its signals, and those of the table's model and selection, run refresh methods that recompute
 * their widgets from current values instead of tracking changes. Selected rows are matched to
 * projects by the ID stored in each row, never by row number. Without a state the window still
 * opens, with its buttons disabled.
 */
#include "Views/Window/QMProjectsWindow.hpp"

#include "ViewModels/QMAppViewModel.hpp"
#include "ViewModels/QMProjectTableModel.hpp"

#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeView>
#include <QVBoxLayout>

QMProjectsWindow::QMProjectsWindow(QMAppViewModel* state, QWidget* parent) : QMainWindow(parent), state_(state) {
    setObjectName(QStringLiteral("projectsWindow"));
    setWindowTitle(QStringLiteral("Quillmere"));

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    owner_ = new QLabel(central);
    owner_->setObjectName(QStringLiteral("ownerLabel"));
    owner_->setWordWrap(true);
    layout->addWidget(owner_);

    model_ = new QMProjectTableModel(state, this);
    table_ = new QTreeView(central);
    table_->setObjectName(QStringLiteral("projectsTable"));
    table_->setModel(model_);
    table_->setRootIsDecorated(false);
    table_->setUniformRowHeights(true);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setAlternatingRowColors(true);
    table_->header()->setStretchLastSection(true);
    table_->header()->resizeSection(QMProjectTableModel::name, 220);
    table_->header()->resizeSection(QMProjectTableModel::address, 220);
    layout->addWidget(table_, 1);

    // Shares the table's stretch factor of 1; updateButtons shows just one of the two, so the
    // label fills the place the table would have.
    empty_ = new QLabel(QStringLiteral("No projects yet. Add the folder of a Vapor project to get started."), central);
    empty_->setObjectName(QStringLiteral("emptyLabel"));
    empty_->setAlignment(Qt::AlignCenter);
    layout->addWidget(empty_, 1);

    auto* buttons = new QHBoxLayout;
    add_ = new QPushButton(QStringLiteral("Add Project\u2026"), central);
    add_->setObjectName(QStringLiteral("addButton"));
    start_ = new QPushButton(QStringLiteral("Start"), central);
    start_->setObjectName(QStringLiteral("startButton"));
    stop_ = new QPushButton(QStringLiteral("Stop"), central);
    stop_->setObjectName(QStringLiteral("stopButton"));
    restart_ = new QPushButton(QStringLiteral("Restart"), central);
    restart_->setObjectName(QStringLiteral("restartButton"));
    buttons->addWidget(add_);
    buttons->addStretch(1);
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addWidget(restart_);
    layout->addLayout(buttons);

    console_ = new QPlainTextEdit(central);
    console_->setObjectName(QStringLiteral("consoleView"));
    console_->setReadOnly(true);
    // Past this many lines the widget drops the oldest. showConsole reads the same limit back when
    // it copies earlier output.
    console_->setMaximumBlockCount(5000);
    console_->setLineWrapMode(QPlainTextEdit::NoWrap);
    console_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(console_, 1);
    setCentralWidget(central);

    network_ = new QLabel(this);
    network_->setObjectName(QStringLiteral("networkLabel"));
    statusBar()->addWidget(network_, 1);

    connect(add_, &QPushButton::clicked, this, &QMProjectsWindow::addFolder);
    connect(start_, &QPushButton::clicked, this, [this] { act(static_cast<int>(QMAppViewModel::ServerBatchAction::start)); });
    connect(stop_, &QPushButton::clicked, this, [this] { act(static_cast<int>(QMAppViewModel::ServerBatchAction::stop)); });
    connect(restart_, &QPushButton::clicked, this,
            [this] { act(static_cast<int>(QMAppViewModel::ServerBatchAction::restart)); });
    // The view gets a new selection model in setModel, so these connections have to come after it;
    // a later setModel call would leave them on the old one.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &QMProjectsWindow::updateButtons);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &QMProjectsWindow::showConsole);
    connect(model_, &QAbstractItemModel::dataChanged, this, &QMProjectsWindow::updateButtons);
    connect(model_, &QAbstractItemModel::modelReset, this, &QMProjectsWindow::updateButtons);
    // The braced list works only while these signals share one signature; a signal with other
    // parameters needs a connect of its own.
    for (auto signal : {&QMAppViewModel::dnsRunningChanged, &QMAppViewModel::proxyRunningChanged,
                        &QMAppViewModel::proxyTLSRunningChanged, &QMAppViewModel::dnsPortChanged,
                        &QMAppViewModel::testRoutingEnabledChanged, &QMAppViewModel::httpPortStatusChanged,
                        &QMAppViewModel::httpsPortStatusChanged, &QMAppViewModel::daemonChanged,
                        &QMAppViewModel::ownershipRefusedChanged})
        connect(state, signal, this, &QMProjectsWindow::updateNetwork);
    // A temporary message covers the network label for its 15 seconds, after which the label shows
    // again.
    connect(state, &QMAppViewModel::configurationSaveFailed, this, [this](const QString& message) {
        statusBar()->showMessage(message, 15000);
    });
    // Signals report only later changes, so the first values are filled in here. updateNetwork
    // also ends in updateButtons, but returns early without a state, so the direct call is what
    // disables the buttons in that case.
    updateButtons();
    updateNetwork();
    resize(820, 520);
}

void QMProjectsWindow::setOwnerText(const QString& text) { owner_->setText(text); }

// Runs on changes of selection, model or network state, and chooses between the table and the
// empty label as well as setting the buttons.
void QMProjectsWindow::updateButtons() {
    const bool hasProjects = model_->rowCount() > 0;
    table_->setVisible(hasProjects);
    empty_->setVisible(!hasProjects);
    QMProjectList selected;
    if (state_) {
        for (const auto& index : table_->selectionModel()->selectedRows()) {
            // An ID that doesn't parse matches no project, so its row is left out of the
            // selection.
            auto id = QMUUID::parse(index.data(QMProjectTableModel::projectIDRole).toString().toStdString());
            for (const auto& project : state_->projects())
                if (id && project.id == *id) selected.push_back(project);
        }
    }
    // When this is false the && below skips the calls through `state_`, which may be null. Each
    // button is judged on its own against the whole selection, so a mix of running and stopped
    // projects can enable both Start and Stop.
    const bool canChange = state_ && state_->daemon();
    using Action = QMAppViewModel::ServerBatchAction;
    start_->setEnabled(canChange && !state_->projects(selected, Action::start).empty());
    stop_->setEnabled(canChange && !state_->projects(selected, Action::stop).empty());
    restart_->setEnabled(canChange && !state_->projects(selected, Action::restart).empty());
    add_->setEnabled(canChange);
}

// Builds the line from four fixed parts plus a proxy conflict if there is one, for example "DNS on
// port 5353 · Proxy running · HTTPS off · .test routing on".
void QMProjectsWindow::updateNetwork() {
    if (!state_) return;
    QStringList parts;
    parts << (state_->dnsRunning() ? QStringLiteral("DNS on port %1").arg(state_->dnsPort()) : QStringLiteral("DNS stopped"));
    parts << (state_->proxyRunning() ? QStringLiteral("Proxy running") : QStringLiteral("Proxy stopped"));
    parts << (state_->proxyTLSRunning() ? QStringLiteral("HTTPS on") : QStringLiteral("HTTPS off"));
    parts << (state_->testRoutingEnabled() ? QStringLiteral(".test routing on") : QStringLiteral(".test routing off"));
    if (auto conflict = state_->proxyConflictMessage()) parts << QString::fromStdString(*conflict);
    network_->setText(parts.join(QStringLiteral(" \u00B7 ")));
    // The buttons depend on daemon(), and daemonChanged is connected only to this method.
    updateButtons();
}

// Takes the action as an int and casts it back to ServerBatchAction. The selection is read afresh
// at the click and handed over whole, not narrowed to the projects the action suits; that is left
// to perform.
void QMProjectsWindow::act(int action) {
    if (!state_) return;
    QMProjectList selected;
    for (const auto& index : table_->selectionModel()->selectedRows()) {
        auto id = QMUUID::parse(index.data(QMProjectTableModel::projectIDRole).toString().toStdString());
        for (const auto& project : state_->projects())
            if (id && project.id == *id) selected.push_back(project);
    }
    state_->perform(static_cast<QMAppViewModel::ServerBatchAction>(action), selected);
}

void QMProjectsWindow::addFolder() {
    if (!state_) return;
    auto folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Add Project"));
    // Cancelling the dialog gives an empty path.
    if (folder.isEmpty()) return;
    // A failure to add is shown to the user here, since an exception must not travel out of a slot
    // into Qt's event loop.
    try {
        state_->addProject(folder.toStdString());
    } catch (const std::exception& error) {
        QMessageBox::warning(this, QStringLiteral("Couldn't Add the Project"), QString::fromUtf8(error.what()));
    }
}

// Points the console at the first of the selected rows; with several selected, the others have no
// output shown.
void QMProjectsWindow::showConsole() {
    QMServerViewModel* source = nullptr;
    if (state_) {
        const auto rows = table_->selectionModel()->selectedRows();
        if (!rows.isEmpty()) {
            auto id = QMUUID::parse(rows.first().data(QMProjectTableModel::projectIDRole).toString().toStdString());
            for (const auto& project : state_->projects())
                if (id && project.id == *id) source = state_->serverViewModel(project);
        }
    }
    // The same project is already connected and shown, so returning keeps the text and the scroll
    // position when the selection merely grows. A null source goes on, so that the console is
    // cleared.
    if (source == consoleSource_ && source) return;
    // Cuts only the links from the old source to this console, leaving its other listeners alone.
    // Otherwise the old project's new lines would mix with those of the next one.
    if (consoleSource_) disconnect(consoleSource_, nullptr, console_, nullptr);
    consoleSource_ = source;
    console_->clear();
    if (!source) return;
    const auto& lines = source->consoleLines();
    // Copies only the newest lines that fit: of 7000 lines with the limit at 5000, the loop starts
    // at index 2000; of 120 lines it takes all. A limit of 0, which Qt reads as unlimited, would
    // copy nothing here.
    const std::size_t shown = std::min<std::size_t>(lines.size(), static_cast<std::size_t>(console_->maximumBlockCount()));
    QStringList text;
    for (auto it = lines.end() - static_cast<std::ptrdiff_t>(shown); it != lines.end(); ++it)
        text << QString::fromStdString(*it);
    if (!text.isEmpty()) console_->setPlainText(text.join(QLatin1Char('\n')));
    // From here on new lines are appended below the copied ones, and clearing the source's console
    // empties this view too.
    connect(source, &QMServerViewModel::consoleLineAppended, console_, &QPlainTextEdit::appendPlainText);
    connect(source, &QMServerViewModel::consoleCleared, console_, &QPlainTextEdit::clear);
}
