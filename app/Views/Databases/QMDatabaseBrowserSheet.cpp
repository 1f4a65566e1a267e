/*
 * Shows a database's tables, the rows of a table or statement, and a statement bar, all drawn from
 * one model. User actions call the model, its changed signal runs update(), and update() writes
 * the state into the widgets made once by build(). While it does so updating_ is set, so that
 * signals caused by its own writes aren't taken for input and sent back. Cell editing follows the
 * same path: the model says which cell is edited, and updateEditor() opens, refreshes or closes
 * the view's editor to match. A sheet made through present() also has its model opened, which the
 * constructor leaves to the caller.
 */
#include "Views/Databases/QMDatabaseBrowserSheet.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "ViewModels/Databases/QMDatabaseBrowserModel.hpp"
#include "Views/Databases/QMCellEditorDelegate.hpp"
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/Databases/QMQueryResultTableModel.hpp"
#include "Views/Databases/QMStatementEditor.hpp"
#include "Views/Widgets/QMMenuAccessible.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {

// The values are the page numbers of the result pane. build() must insert the pages in this order,
// from failurePage as 0 to statementFailedPage as 5, or a page would land at another number than
// the one update() asks for.
enum Page { failurePage, loadingPage, finishedPage, gridPage, nothingPage, statementFailedPage };

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Starts from the system's fixed-width font. Row and line heights are measured with the same sizes
// that the cell editor and the statement bar use, so a change of size has to be made in both
// places.
QFont monospaced(int points) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(points);
    return font;
}

}  // namespace

QMDatabaseBrowserSheet::QMDatabaseBrowserSheet(QMDatabase database,
                                               std::optional<std::filesystem::path> projectDirectory,
                                               QMAppViewModel* appVM, QMDatabaseViewModel* dbVM,
                                               QMPreferenceStore& settings, QWidget* parent)
    : QDialog(parent),
      model_(new QMDatabaseBrowserModel(std::move(database), std::move(projectDirectory), appVM, dbVM, settings, this)) {
    // Both the database and the project directory have been moved into the model by now, so the
    // title reads the name from there.
    setObjectName(QStringLiteral("databaseBrowserSheet"));
    setWindowTitle(QString::fromStdString(model_->database().name));
    setFixedSize(860, 560);
    build();
    // build() must have run before this, as update() uses its widgets unchecked. The direct call
    // shows the state before the first signal.
    connect(model_, &QMDatabaseBrowserModel::changed, this, &QMDatabaseBrowserSheet::update);
    update();
}

QMDatabaseBrowserSheet* QMDatabaseBrowserSheet::present(QWidget* parent, QMDatabase database,
                                                        std::optional<std::filesystem::path> projectDirectory,
                                                        QMAppViewModel* appVM, QMDatabaseViewModel* dbVM,
                                                        QMPreferenceStore& settings) {
    auto* sheet = new QMDatabaseBrowserSheet(std::move(database), std::move(projectDirectory), appVM, dbVM, settings,
                                             parent);
    // Closing the sheet deletes it, so the returned pointer is good only until then.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    sheet->open();
    // The model is opened after the sheet is on its way to the screen, and its changes then arrive
    // through the connection made in the constructor.
    sheet->model()->open();
    return sheet;
}

void QMDatabaseBrowserSheet::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header.
    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 10, 14, 10);
    headerRow->setSpacing(8);
    headerRow->addWidget(qm::dbviews::symbolLabel(QStringLiteral("cylinder.fill"), 22, true, header));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    const auto& database = model_->database();
    auto* name = qm::outside::label(QString::fromStdString(database.name), header);
    name->setObjectName(QStringLiteral("browserTitle"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    titles->addWidget(name);
    auto* subtitle = qm::outside::label(QString::fromUtf8(qm::displayName(database.type).data()) + QStringLiteral(" \u2014 ") +
                                    QString::fromStdString(database.databaseName.value_or(database.name)),
                                header);
    subtitle->setObjectName(QStringLiteral("browserSubtitle"));
    qm::dbviews::makeSecondary(subtitle);
    titles->addWidget(subtitle);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    autoRefresh_ = new QCheckBox(QStringLiteral("Auto-refresh"), header);
    autoRefresh_->setObjectName(QStringLiteral("autoRefresh"));
    autoRefresh_->setToolTip(QStringLiteral("Re-read the open table every few seconds"));
    // toggled is also emitted when update() sets the box from the model. Without the check that
    // write would come back as a user's choice.
    connect(autoRefresh_, &QCheckBox::toggled, this, [this](bool on) {
        if (!updating_) model_->setAutoRefresh(on);
    });
    headerRow->addWidget(autoRefresh_);
    reload_ = new QToolButton(header);
    reload_->setObjectName(QStringLiteral("reload"));
    reload_->setText(QStringLiteral("Reload"));
    reload_->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("arrow.clockwise"), palette().color(QPalette::WindowText),
                                               16, devicePixelRatioF())));
    reload_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // The shortcut belongs to the button, so it is dead while update() has the button disabled
    // during a load or refresh.
    reload_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    reload_->setToolTip(QStringLiteral("Reload tables and rows (Ctrl+R)"));
    connect(reload_, &QToolButton::clicked, model_, &QMDatabaseBrowserModel::reload);
    headerRow->addWidget(reload_);
    auto* done = new QPushButton(QStringLiteral("Done"), header);
    done->setObjectName(QStringLiteral("done"));
    // Return closes the sheet through this button, except where something takes the key first, as
    // eventFilter() does for the statement bar.
    done->setDefault(true);
    done->setAutoDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    headerRow->addWidget(done);
    column->addWidget(header);
    column->addWidget(divider(this));

    // Table list and result pane.
    auto* split = new QSplitter(Qt::Horizontal, this);
    // Neither side can be dragged shut. The left one stays between 170 and 280 pixels, and the
    // pane keeps at least 420.
    split->setChildrenCollapsible(false);
    auto* left = new QWidget(split);
    left->setMinimumWidth(170);
    left->setMaximumWidth(280);
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(8, 8, 4, 8);
    auto* section = new QLabel(QStringLiteral("Tables"), left);
    qm::dbviews::makeSecondary(section);
    QFont sectionFont = section->font();
    sectionFont.setBold(true);
    section->setFont(sectionFont);
    leftColumn->addWidget(section);
    auto* listStack = new QStackedWidget(left);
    tables_ = new QListWidget(listStack);
    tables_->setObjectName(QStringLiteral("tables"));
    tables_->setAccessibleName(QStringLiteral("Tables"));
    tables_->setFrameShape(QFrame::NoFrame);
    tables_->setSelectionMode(QAbstractItemView::SingleSelection);
    // A row stands for the table at its place in the list: two tables may
    // read alike (a table "a.b" and table "b" of schema "a").
    connect(tables_, &QListWidget::currentRowChanged, this, [this](int row) {
        const auto& tables = model_->tables();
        if (updating_ || row < 0 || static_cast<std::size_t>(row) >= tables.size()) return;
        model_->selectTable(tables[static_cast<std::size_t>(row)]);
    });
    listStack->addWidget(tables_);
    auto* noTables = qm::dbviews::emptyState(QStringLiteral("noTables"), QStringLiteral("tablecells"),
                                             QStringLiteral("No Tables"),
                                             QStringLiteral("This database has no tables yet. Run your migrations to create them."));
    listStack->addWidget(noTables);
    noTables_ = qm::dbviews::descriptionLabel(noTables);
    leftColumn->addWidget(listStack);
    // A second listener to the same signal, kept apart from update(). No tables counts as empty
    // only when nothing is loading and no failure is set; otherwise a database still being read
    // would briefly claim to have none.
    connect(model_, &QMDatabaseBrowserModel::changed, listStack, [this, listStack, noTables] {
        const bool empty = model_->tables().empty() && !model_->isLoading() && !model_->failure();
        listStack->setCurrentWidget(empty ? noTables : static_cast<QWidget*>(tables_));
    });

    pane_ = new QStackedWidget(split);
    pane_->setObjectName(QStringLiteral("resultPane"));
    pane_->setMinimumWidth(420);
    // The sheet's height is fixed: the pane gives up what the statement bar
    // takes as it grows to four lines, whatever its pages would ask for.
    pane_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    // emptyState hands back its column through this pointer, so that the Try Again button can be
    // added beneath the text.
    QVBoxLayout* failureColumn = nullptr;
    auto* failure = qm::dbviews::emptyState(QStringLiteral("readFailure"), QStringLiteral("exclamationmark.triangle"),
                                            QStringLiteral("Couldn't Read the Database"), QString(), &failureColumn);
    failureText_ = qm::dbviews::descriptionLabel(failure);
    auto* tryAgain = new QPushButton(QStringLiteral("Try Again"), failure);
    tryAgain->setObjectName(QStringLiteral("tryAgain"));
    connect(tryAgain, &QPushButton::clicked, model_, &QMDatabaseBrowserModel::tryAgain);
    failureColumn->addWidget(tryAgain, 0, Qt::AlignHCenter);
    pane_->insertWidget(failurePage, failure);
    auto* loading = new QWidget;
    loading->setObjectName(QStringLiteral("loading"));
    auto* loadingColumn = new QVBoxLayout(loading);
    auto* spinner = new QProgressBar(loading);
    // A range from 0 to 0 turns the bar into a busy indicator without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    loadingColumn->addWidget(spinner, 0, Qt::AlignCenter);
    pane_->insertWidget(loadingPage, loading);
    auto* finished = qm::dbviews::emptyState(QStringLiteral("statementFinished"), QStringLiteral("checkmark.circle"),
                                             QStringLiteral("Statement Finished"), QString());
    finishedText_ = qm::dbviews::descriptionLabel(finished);
    pane_->insertWidget(finishedPage, finished);

    auto* gridPanel = new QWidget;
    auto* gridColumn = new QVBoxLayout(gridPanel);
    gridColumn->setContentsMargins(0, 0, 0, 0);
    gridColumn->setSpacing(0);
    // This banner shares the grid's page, so a statement's outcome can be read together with the
    // rows. Its text can be selected with the mouse, for copying an error message.
    statementOutcome_ = qm::outside::label(gridPanel);
    statementOutcome_->setObjectName(QStringLiteral("statementOutcome"));
    statementOutcome_->setWordWrap(true);
    statementOutcome_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statementOutcome_->setContentsMargins(10, 6, 10, 6);
    statementOutcome_->setAutoFillBackground(true);
    {
        QPalette banner = statementOutcome_->palette();
        // The banner is the highlight colour at 12 percent, filled over the label's background, so
        // the text keeps its normal colour.
        QColor tint = palette().color(QPalette::Highlight);
        tint.setAlphaF(0.12f);
        banner.setColor(QPalette::Window, tint);
        statementOutcome_->setPalette(banner);
    }
    gridColumn->addWidget(statementOutcome_);
    // One table model lives as long as the sheet and is given new results by update(). The view
    // and its delegate therefore stay connected from one table to the next.
    grid_ = new QMQueryResultTableModel(this);
    QColor faint = palette().color(QPalette::WindowText);
    faint.setAlphaF(0.4f);
    grid_->setFaintColor(faint);
    table_ = new QTableView(gridPanel);
    table_->setObjectName(QStringLiteral("grid"));
    table_->setAccessibleName(QStringLiteral("Rows"));
    table_->setModel(grid_);
    cellDelegate_ = new QMCellEditorDelegate(table_);
    cellDelegate_->editorFont = monospaced(11);
    // The delegate gets the text from the edit held by the model instead of from the grid. Should
    // the edit be gone when it asks, it gets an empty string.
    cellDelegate_->editingText = [this] {
        const auto& editing = model_->editing();
        return editing ? QString::fromStdString(editing->text) : QString();
    };
    cellDelegate_->onCommit = [this] { model_->commit(); };
    cellDelegate_->onCancel = [this] { model_->cancelEditing(); };
    table_->setItemDelegate(cellDelegate_);
    // Typed text travels from the editor to the grid's setData, and from there through this
    // handler into the model's edit. Nothing is written to the database on this way; that is left
    // to commit().
    grid_->setEditHandler([this](const QString& text) { model_->setEditingText(text.toStdString()); });
    table_->setFrameShape(QFrame::NoFrame);
    // The view must not open editors of its own accord. A double click asks the model first, and
    // updateEditor() opens the editor once the model holds an edit, so the two can't disagree
    // about the cell.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectItems);
    table_->setAlternatingRowColors(true);
    // Long values lose their middle, so both ends stay readable in a column 180 pixels wide.
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->setWordWrap(false);
    table_->setShowGrid(false);
    table_->verticalHeader()->hide();
    // Fixed heights spare the view from measuring the contents of rows. A font 15 pixels high
    // gives rows of 23.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(QFontMetrics(monospaced(11)).height() + 8);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->horizontalHeader()->setDefaultSectionSize(180);
    table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table_->horizontalHeader()->setHighlightSections(false);
    table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // With this policy a right click emits customContextMenuRequested, which showCellMenu()
    // answers.
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    QPalette gridPalette = table_->palette();
    QColor stripe = palette().color(QPalette::WindowText);
    stripe.setAlphaF(0.06f);
    gridPalette.setColor(QPalette::AlternateBase, stripe);
    gridPalette.setColor(QPalette::Base, palette().color(QPalette::Base));
    table_->setPalette(gridPalette);
    table_->viewport()->setBackgroundRole(QPalette::Base);
    table_->viewport()->setAutoFillBackground(true);
    // The model decides whether the cell may be edited. If it refuses with a reason, update()
    // shows that in the refusal box.
    connect(table_, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { model_->beginEditing(index.row(), index.column()); });
    connect(table_, &QTableView::customContextMenuRequested, this, &QMDatabaseBrowserSheet::showCellMenu);
    gridColumn->addWidget(table_, 1);
    auto* footer = new QWidget(gridPanel);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(10, 5, 10, 5);
    footerRow->setSpacing(10);
    count_ = qm::outside::label(footer);
    count_->setObjectName(QStringLiteral("rowCount"));
    qm::dbviews::makeSecondary(count_);
    hint_ = new QLabel(footer);
    hint_->setObjectName(QStringLiteral("editHint"));
    qm::dbviews::makeSecondary(hint_, true);
    updated_ = new QLabel(footer);
    updated_->setObjectName(QStringLiteral("updated"));
    qm::dbviews::makeSecondary(updated_, true);
    auto* copyAll = new QPushButton(QStringLiteral("Copy as TSV"), footer);
    copyAll->setObjectName(QStringLiteral("copyTSV"));
    copyAll->setFlat(false);
    QFont small = copyAll->font();
    small.setPointSizeF(small.pointSizeF() * 0.88);
    copyAll->setFont(small);
    // Reads the result at the moment of the click, so the copy holds the rows the model has then.
    connect(copyAll, &QPushButton::clicked, this,
            [this] { copyText(QMDatabaseBrowserModel::tsv(model_->result())); });
    footerRow->addWidget(count_);
    footerRow->addWidget(hint_);
    footerRow->addStretch(1);
    footerRow->addWidget(updated_);
    footerRow->addWidget(copyAll);
    gridColumn->addWidget(footer);
    pane_->insertWidget(gridPage, gridPanel);
    pane_->insertWidget(nothingPage,
                        qm::dbviews::emptyState(QStringLiteral("nothingSelected"), QStringLiteral("sidebar.left"),
                                                QStringLiteral("Nothing Selected"),
                                                QStringLiteral("Pick a table, or run a statement below.")));
    auto* statementFailed = qm::dbviews::emptyState(QStringLiteral("statementFailed"),
                                                    QStringLiteral("exclamationmark.triangle"),
                                                    QStringLiteral("The Statement Failed"), QString());
    statementFailedText_ = qm::dbviews::descriptionLabel(statementFailed);
    pane_->insertWidget(statementFailedPage, statementFailed);
    split->addWidget(left);
    split->addWidget(pane_);
    // The pane, at index 1, takes the width that is left over. The two starting sizes add up to
    // the sheet's 860 pixels.
    split->setStretchFactor(1, 1);
    split->setSizes({200, 660});
    column->addWidget(split, 1);
    column->addWidget(divider(this));

    // Statement bar.
    auto* bar = new QWidget(this);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(10, 8, 10, 8);
    barRow->setSpacing(8);
    statement_ = new QMStatementEditor(bar);
    statement_->setObjectName(QStringLiteral("statement"));
    statement_->setAccessibleName(QStringLiteral("Statement"));
    statement_->setPlaceholderText(QStringLiteral("SELECT * FROM users WHERE \u2026"));
    statement_->setFont(monospaced(12));
    // Tab moves on to the next control instead of typing a tab, so the keyboard can leave the
    // editor.
    statement_->setTabChangesFocus(true);
    statement_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Lets eventFilter() see Return before the editor turns it into a line break.
    statement_->installEventFilter(this);
    const int lineHeight = QFontMetrics(monospaced(12)).lineSpacing();
    // The editor holds no line too long to lay out, so the height of its
    // laid-out lines is cheap to ask.
    auto fit = [this, lineHeight] {
        // For a plain text editor the document's height is counted in lines, not pixels. At 16
        // pixels a line, three lines give 3 * 16 + 12 = 60; nine are clamped to four, giving 76,
        // and the editor scrolls. An empty statement still gets one line.
        const int lines = std::clamp(static_cast<int>(statement_->document()->size().height()), 1, 4);
        statement_->setFixedHeight(lines * lineHeight + 12);
    };
    connect(statement_, &QPlainTextEdit::textChanged, this, fit);
    // Lines wrap anew when the editor gets its width.
    connect(statement_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, fit);
    // The model reads the statement when it runs it; a key only says
    // whether there is one.
    model_->setStatementSource([editor = QPointer<QMStatementEditor>(statement_)] {
        return editor ? editor->statement().toStdString() : std::string();
    });
    // update() may itself replace the statement, and the check keeps that from being reported back
    // to the model as typing.
    connect(statement_, &QMStatementEditor::statementEdited, this, [this] {
        if (!updating_) model_->statementEdited(statement_->hasText());
    });
    // No signal has come yet, so the first height is set by hand.
    fit();
    barRow->addWidget(statement_, 1);
    run_ = new QPushButton(QStringLiteral("Run"), bar);
    run_->setObjectName(QStringLiteral("run"));
    // Ctrl+Return runs the statement from elsewhere in the sheet too, while the button is enabled.
    // Auto-default is off so that a plain Return doesn't pick this button.
    run_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    run_->setAutoDefault(false);
    qm::dbviews::makeProminent(run_);
    connect(run_, &QPushButton::clicked, model_, &QMDatabaseBrowserModel::run);
    barRow->addWidget(run_, 0, Qt::AlignBottom);
    column->addWidget(bar);

    // Confirmation and alert.
    deleteBox_ = qm::dbviews::confirmation(this, QStringLiteral("deleteRowConfirmation"),
                                           QStringLiteral("Delete this row?"), QStringLiteral("Delete Row"),
                                           QStringLiteral("confirmDelete"), [this](bool remove) {
                                               if (remove)
                                                   model_->confirmDelete();
                                               else
                                                   model_->cancelDelete();
                                           });
    errorBox_ = new QMessageBox(QMessageBox::Warning, QString(), QStringLiteral("Couldn\u2019t Save"), QMessageBox::Ok,
                                this);
    errorBox_->setObjectName(QStringLiteral("writeError"));
    errorBox_->setWindowModality(Qt::WindowModal);
    // finished comes however the user closes the box. The error must then be cleared in the model,
    // or the next update would find it still set and open the box again. The refusal box below
    // works the same way.
    connect(errorBox_, &QMessageBox::finished, model_, &QMDatabaseBrowserModel::clearWriteError);
    refusalBox_ = new QMessageBox(QMessageBox::Information, QString(), QStringLiteral("This Value Can\u2019t Be Edited Here"),
                                  QMessageBox::Ok, this);
    refusalBox_->setObjectName(QStringLiteral("editRefusal"));
    refusalBox_->setWindowModality(Qt::WindowModal);
    connect(refusalBox_, &QMessageBox::finished, model_, &QMDatabaseBrowserModel::clearEditRefusal);
}

// Brings the widgets in line with the model and may run at any time, any number of times. No path
// may return before the last line: updating_ would stay set, and the checkbox, the table list and
// the statement bar would then be ignored.
void QMDatabaseBrowserSheet::update() {
    updating_ = true;
    const auto& m = *model_;
    autoRefresh_->setChecked(m.autoRefresh());
    reload_->setEnabled(!m.isLoading() && !m.isRefreshing());

    // Table list.
    QStringList names;
    // The list is refilled only when the names differ from those on show. Doing it at every
    // change, such as an automatic refresh, would throw away its scroll position and current row.
    for (const auto& table : m.tables()) names << QString::fromStdString(table.shown());
    QStringList shown;
    for (int i = 0; i < tables_->count(); ++i) shown << tables_->item(i)->text();
    if (names != shown) {
        tables_->clear();
        const QIcon icon(qm::symbols::pixmap(QStringLiteral("tablecells"), palette().color(QPalette::WindowText), 14,
                                             devicePixelRatioF()));
        for (const auto& name : names) tables_->addItem(new QListWidgetItem(icon, name));
    }
    // The end position stands for both no selected table and one that is no longer in the list;
    // either way the list shows no selection.
    const auto at = m.selectedTable() ? std::find(m.tables().begin(), m.tables().end(), *m.selectedTable())
                                      : m.tables().end();
    if (at == m.tables().end()) {
        tables_->setCurrentItem(nullptr);
        tables_->clearSelection();
    } else if (tables_->currentRow() != static_cast<int>(at - m.tables().begin())) {
        // The row number is the table's place in the model's list: the third table is row 2. It is
        // set only when it differs, so the list isn't moved for nothing.
        tables_->setCurrentRow(static_cast<int>(at - m.tables().begin()));
    }

    // Result pane.
    grid_->setResult(m.result());
    // The first matching state wins. A failed read hides everything else, then loading. A selected
    // table comes before a statement's failure: with both set, the grid stays and the failure is
    // told in the banner above it. Columns without a table are the rows of a typed statement.
    if (m.failure()) {
        failureText_->setText(QString::fromStdString(*m.failure()));
        pane_->setCurrentIndex(failurePage);
    } else if (m.isLoading()) {
        pane_->setCurrentIndex(loadingPage);
    } else if (m.selectedTable()) {
        // The table stays in view under what a typed statement did.
        pane_->setCurrentIndex(gridPage);
    } else if (m.statementFailure()) {
        statementFailedText_->setText(m.statementOutcomeText());
        pane_->setCurrentIndex(statementFailedPage);
    } else if (m.message()) {
        finishedText_->setText(m.statementOutcomeText());
        pane_->setCurrentIndex(finishedPage);
    } else if (!m.result().columns.empty()) {
        pane_->setCurrentIndex(gridPage);
    } else {
        pane_->setCurrentIndex(nothingPage);
    }
    // Over a typed statement's own rows, what it said besides them.
    const QString outcome = m.selectedTable() ? m.statementOutcomeText() : m.statementNotesText();
    statementOutcome_->setText(outcome);
    // An empty outcome hides the banner altogether, and the grid gets its height.
    statementOutcome_->setVisible(!outcome.isEmpty());
    count_->setText(m.countText());
    hint_->setText(m.hintText());
    hint_->setVisible(!m.hintText().isEmpty());
    updated_->setText(m.updatedText());
    updated_->setVisible(!m.updatedText().isEmpty());

    // Statement bar: the model's own changes of it (the editor's are its own).
    if (m.statementRevision() != shownStatementRevision_) {
        shownStatementRevision_ = m.statementRevision();
        statement_->setStatement(QString::fromStdString(m.statement()));
    }
    run_->setEnabled(m.canRun());
    run_->setText(m.isRunningStatement() ? QStringLiteral("\u2026") : QStringLiteral("Run"));
    // Comes after the new result is in the grid and while updating_ is still set.
    updateEditor();

    // Confirmation and alert, shown exactly while their state is set.
    if (m.rowPendingDelete()) {
        deleteBox_->setInformativeText(qm::outside::rich(m.deleteMessage()));
        // Updates can repeat while a box is up, so each of the three boxes is opened only when
        // hidden, with its text refreshed in any case.
        if (!deleteBox_->isVisible()) deleteBox_->open();
    } else if (deleteBox_->isVisible()) {
        deleteBox_->hide();
    }
    if (m.writeError()) {
        errorBox_->setInformativeText(qm::outside::rich(*m.writeError()));
        if (!errorBox_->isVisible()) errorBox_->open();
    } else if (errorBox_->isVisible()) {
        // hide() emits no finished signal, so closing the box from here doesn't call
        // clearWriteError again. The same holds for the refusal box.
        errorBox_->hide();
    }
    if (m.editRefusal()) {
        refusalBox_->setInformativeText(qm::outside::rich(*m.editRefusal()));
        if (!refusalBox_->isVisible()) refusalBox_->open();
    } else if (refusalBox_->isVisible()) {
        refusalBox_->hide();
    }
    updating_ = false;
}

// Makes the view's editor match the model's edit. editorIndex_ remembers the cell an editor was
// opened for; as a persistent index it follows its row and turns invalid when the grid drops it.
// The cases are no edit, the same cell as before, and a new cell.
void QMDatabaseBrowserSheet::updateEditor() {
    const auto& editing = model_->editing();
    // An invalid index means that no cell should be edited, either because there is no edit or
    // because its row is negative.
    const QModelIndex wanted =
        editing && editing->row >= 0 ? grid_->index(editing->row, editing->column) : QModelIndex();
    // The view let the editor go when its rows were replaced; one still open
    // elsewhere closes here.
    if (editorIndex_.isValid() && editorIndex_ != wanted) table_->closePersistentEditor(editorIndex_);
    if (editorIndex_ != wanted) editorIndex_ = QPersistentModelIndex();
    // Set before the early return, so that ending an edit also resets the grid's editing cell, to
    // -1 and -1.
    grid_->setEditingCell(wanted.isValid() ? wanted.row() : -1, wanted.isValid() ? wanted.column() : -1);
    if (!wanted.isValid()) return;
    // The edit is still in the same cell, so its text is refreshed and nothing more. Going on
    // would take the focus and select everything at each change, and the next key would then wipe
    // what was typed.
    if (editorIndex_.isValid() && cellDelegate_->editor()) {
        cellDelegate_->setEditorData(cellDelegate_->editor(), wanted);
        return;
    }
    // Noted before opening, so that a later call recognises this cell and takes the branch above.
    editorIndex_ = QPersistentModelIndex(wanted);
    table_->openPersistentEditor(wanted);
    // Brings the cell into view, as the edit may have begun on one that is scrolled away.
    table_->scrollTo(wanted);
    if (auto* editor = cellDelegate_->editor()) {
        editor->setFocus();
        // The whole value is selected at the start, so typing replaces it while an arrow key keeps
        // it.
        editor->selectAll();
    }
}

// Makes Return run the statement. Returning true ends the key's journey: the editor adds no line
// break, and the dialog doesn't press Done. With Shift it returns false and the editor handles the
// key as usual.
bool QMDatabaseBrowserSheet::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (watched == statement_ && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            if (key->modifiers() & Qt::ShiftModifier) return false;  // a line break of its own
            model_->run();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

bool QMDatabaseBrowserSheet::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        // Coming back to the window re-reads the open table quietly.
        if (wasActive_) model_->windowActivated();
        wasActive_ = true;
    }
    // Escape would close the whole dialog. While a cell editor is open it cancels the edit
    // instead, even if the focus is outside that editor; a second Escape then closes the sheet.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
        cellDelegate_->editor()) {
        model_->cancelEditing();
        return true;
    }
    return QDialog::event(event);
}

// Builds the menu for a cell, or returns null when the index lies outside the current result. The
// menu is a child of the sheet, but the caller is expected to delete it after use.
QMenu* QMDatabaseBrowserSheet::cellMenu(const QModelIndex& index) {
    const auto& result = model_->result();
    // The index comes from the view, so it is checked against the result before it is used there.
    // Validity is tested first, as an invalid index has row -1, which the cast would turn into a
    // huge number.
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= result.rows.size() ||
        static_cast<std::size_t>(index.column()) >= result.columns.size())
        return nullptr;
    const int row = index.row(), column = index.column();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("cellMenu"));
    // Rows count from 0 in the code and from 1 for the reader, so row 0 is announced as row 1.
    qm::accessibility::nameMenu(menu, QStringLiteral("Actions for the %1 value of row %2")
                                          .arg(QString::fromStdString(result.columns[static_cast<std::size_t>(column)]))
                                          .arg(row + 1));
    // The row as it is now: the grid may be read again before a choice.
    auto chosen = std::make_shared<QMQueryResult>();
    chosen->columns = result.columns;
    chosen->rows.push_back(result.rows[static_cast<std::size_t>(row)]);
    // Forms are keyed by row and column, so they have to be moved to the new row: one at row 7,
    // column 2 is stored under 0 and 2. Cells without a form get no entry.
    for (std::size_t c = 0; c < result.columns.size(); ++c)
        if (const auto* form = result.form(static_cast<std::size_t>(row), c)) chosen->forms[{0, c}] = *form;
    menu->addAction(QStringLiteral("Copy Value"), this, [this, chosen, column] {
        copyText(QMDatabaseBrowserModel::cellValueText(*chosen, 0, column));
    });
    menu->addAction(QStringLiteral("Copy Row"), this,
                    [this, chosen] { copyText(QMDatabaseBrowserModel::rowText(*chosen, 0)); });
    // The actions that change data hold the row's target and the column's name instead of numbers,
    // since a refresh while the menu is open may put another row at this place. A row without a
    // target offers the two copy actions alone.
    if (const auto target = model_->target(row)) {
        const std::string name = result.columns[static_cast<std::size_t>(column)];
        menu->addSeparator();
        // Edit depends on the cell, whereas Set to NULL and Delete Row need no more than the
        // target.
        if (model_->isCellEditable(row, column))
            menu->addAction(QStringLiteral("Edit\u2026"), this,
                            [this, target = *target, name] { model_->beginEditing(target, name); });
        menu->addAction(QStringLiteral("Set to NULL"), this,
                        [this, target = *target, name] { model_->setToNull(target, name); });
        menu->addSeparator();
        // Asks first: the model keeps the row as pending, and update() opens the confirmation for
        // it.
        menu->addAction(QStringLiteral("Delete Row\u2026"), this,
                        [this, target = *target] { model_->requestDelete(target); });
    }
    return menu;
}

void QMDatabaseBrowserSheet::showCellMenu(const QPoint& position) {
    // The sheet may go while the menu is open; the menu then goes with it.
    QPointer<QMenu> menu = cellMenu(table_->indexAt(position));
    // A click beside the rows gives an invalid index and so no menu.
    if (!menu) return;
    // exec runs an event loop until the menu closes, and timers and model changes go on meanwhile.
    // The position is relative to the viewport, not to the table with its header, so it is mapped
    // from there.
    menu->exec(table_->viewport()->mapToGlobal(position));
    // If the sheet took the menu with it, the guarded pointer is null and the delete does nothing.
    // Otherwise the menu goes now; left to the sheet, one would pile up for every right click.
    delete menu.data();
}

void QMDatabaseBrowserSheet::copyText(const QString& text) {
    auto* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}
