/*
 * Lays out one fixed-size dialog and redraws it from a model that holds the backups, the progress
 * and the question to be asked. The constructor makes the widgets through build() and then calls
 * update(), which runs again at each changed signal of the model. Clicks go to the model, and the
 * sheet shows their effect when update() next reads its state, so the handlers set no widget
 * themselves. update() uses the pointers that build() fills, so build() must come first. Snapshot
 * rows are thrown away and made anew at every update, while the confirmation box is made once and
 * reused.
 */
#include "Views/Databases/QMDatabaseBackupSheet.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Core/Text/QMText.hpp"
#include "Models/Text/QMDateTexts.hpp"

#include "ViewModels/Databases/QMBackupSheetModel.hpp"
#include "ViewModels/Databases/QMBackupWork.hpp"
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QDateTime>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <span>

namespace fs = std::filesystem;

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

// The same size text as the backups page, so that one file reads the same in both.
QString QMDatabaseBackupSheet::sizeText(std::int64_t bytes) { return QString::fromStdString(qm::text::byteCount(bytes)); }

// The record is moved into the model, so from here on the name and type are read back through
// model_->database(), not from the emptied parameter. The model is a child of the dialog and is
// destroyed with it.
QMDatabaseBackupSheet::QMDatabaseBackupSheet(QMDatabase database, QMAppViewModel* appVM, QMDatabaseViewModel* dbVM,
                                             QWidget* parent)
    : QDialog(parent), model_(new QMBackupSheetModel(std::move(database), appVM, dbVM, this)) {
    setObjectName(QStringLiteral("databaseBackupSheet"));
    setWindowTitle(QStringLiteral("Back Up ") + QString::fromStdString(model_->database().name));
    setFixedSize(520, 480);
    build();
    // This update() is the sheet's own method, which hides QWidget::update(): it refills the
    // widgets at once instead of scheduling a repaint. The call after the connection shows the
    // state the model already has, for which no signal will come.
    connect(model_, &QMBackupSheetModel::changed, this, &QMDatabaseBackupSheet::update);
    update();
}

QMDatabaseBackupSheet* QMDatabaseBackupSheet::present(QWidget* parent, QMDatabase database, QMAppViewModel* appVM,
                                                      QMDatabaseViewModel* dbVM) {
    auto* sheet = new QMDatabaseBackupSheet(std::move(database), appVM, dbVM, parent);
    // The sheet deletes itself when closed, and open() returns without waiting for that. A caller
    // that keeps the returned pointer past the closing needs a guarded pointer.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    sheet->open();
    return sheet;
}

void QMDatabaseBackupSheet::build() {
    const auto& database = model_->database();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 12);
    column->setSpacing(8);
    auto* title = qm::outside::label(QStringLiteral("Back Up ") + QString::fromStdString(database.name), this);
    title->setObjectName(QStringLiteral("backupTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    title->setFont(bold);
    column->addWidget(title);
    auto* subtitle = new QLabel(QString::fromUtf8(qm::displayName(database.type).data()) +
                                    QStringLiteral(" snapshots are saved locally as .sql dumps."),
                                this);
    subtitle->setObjectName(QStringLiteral("backupSubtitle"));
    qm::dbviews::makeSecondary(subtitle, false, false);
    column->addWidget(subtitle);
    column->addWidget(divider(this));

    // Page 0 is the empty state and page 1 the snapshot list. update() picks the page by these
    // numbers, so the order of the two addWidget calls matters.
    area_ = new QStackedWidget(this);
    area_->addWidget(qm::dbviews::emptyState(QStringLiteral("noBackups"), QStringLiteral("externaldrive.badge.timemachine"),
                                             QStringLiteral("No backups yet"),
                                             QStringLiteral("Create your first snapshot with \u201cBack Up Now\u201d.")));
    // The rows are widgets in a scrolling column, not widgets over the items
    // of a list: assistive technology reaches the buttons of each row (an
    // item view hands it its items only).
    auto* scroll = new QScrollArea(area_);
    scroll->setObjectName(QStringLiteral("snapshotsScroll"));
    // The list takes the width of the scroll area, so the stretch inside a row can push its
    // buttons to the right edge.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    list_ = new QWidget(scroll);
    list_->setObjectName(QStringLiteral("snapshots"));
    list_->setAccessibleName(QStringLiteral("Backups"));
    rows_ = new QVBoxLayout(list_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    // This stretch stays the last item of the column for good. It holds a short list at the top;
    // update() inserts rows before it and spares it when clearing.
    rows_->addStretch(1);
    scroll->setWidget(list_);
    area_->addWidget(scroll);
    column->addWidget(area_, 1);
    column->addWidget(divider(this));

    status_ = qm::outside::label(this);
    status_->setObjectName(QStringLiteral("status"));
    qm::dbviews::makeSecondary(status_);
    column->addWidget(status_);
    error_ = qm::outside::label(this);
    error_->setObjectName(QStringLiteral("error"));
    error_->setWordWrap(true);
    // WindowText is the palette role a label draws its text with, so changing it in a copy of the
    // palette colours this label alone.
    QPalette orange = error_->palette();
    orange.setColor(QPalette::WindowText, QColor(230, 126, 34));
    error_->setPalette(orange);
    column->addWidget(error_);

    auto* footer = new QHBoxLayout;
    backUp_ = new QPushButton(QStringLiteral("Back Up Now"), this);
    backUp_->setObjectName(QStringLiteral("backUpNow"));
    // Push buttons in a dialog are auto-default unless told otherwise, and would then take Return
    // when focused. Turned off here and on the file button, it leaves Return to Done, so the key
    // doesn't start a backup by accident.
    backUp_->setAutoDefault(false);
    qm::dbviews::makeProminent(backUp_);
    connect(backUp_, &QPushButton::clicked, model_, &QMBackupSheetModel::startBackUp);
    fromFile_ = new QPushButton(QStringLiteral("Restore from File\u2026"), this);
    fromFile_->setObjectName(QStringLiteral("restoreFromFile"));
    fromFile_->setAutoDefault(false);
    connect(fromFile_, &QPushButton::clicked, this, &QMDatabaseBackupSheet::restoreFromFile);
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("done"));
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(backUp_);
    footer->addWidget(fromFile_);
    footer->addStretch(1);
    footer->addWidget(done);
    column->addLayout(footer);

    // One box serves both kinds of restore; update() sets its texts and opens or hides it
    // according to restoreTarget(). The answer goes back to the model either way, as a refusal
    // must also be told to it.
    confirmation_ = qm::dbviews::confirmation(this, QStringLiteral("restoreConfirmation"),
                                              QStringLiteral("Restore this snapshot?"), QStringLiteral("Restore"),
                                              QStringLiteral("confirmRestore"), [this](bool restore) {
                                                  if (restore)
                                                      model_->confirmRestore();
                                                  else
                                                      model_->cancelRestore();
                                              });
}

void QMDatabaseBackupSheet::update() {
    const auto& m = *model_;
    // Clears the column down to the stretch: with three rows there are four items, and three are
    // taken. takeAt hands the layout item to the caller, which deletes it; the row widget is not
    // owned by that item and is dealt with separately.
    while (rows_->count() > 1) {
        auto* item = rows_->takeAt(0);
        if (auto* widget = item->widget()) {
            // The update may come from a click on a button in this very row, so the widget can't
            // be deleted while that click is still being handled. deleteLater waits for the event
            // loop; until then the old row is hidden and loses its name, so that it neither shows
            // beside the new rows nor is found in their place.
            widget->hide();
            widget->setObjectName(QString());
            widget->deleteLater();
        }
        delete item;
    }
    const auto& files = m.backups();
    int at = 0;
    // The smaller of the two counts keeps first() within the list, which it requires. With five
    // files more than rowsShown, the loop makes rowsShown rows and the line below them is given 5.
    const auto shown = std::min(files.size(), qm::backups::rowsShown);
    for (const auto& file : std::span(files).first(shown)) {
        auto* row = new QWidget(list_);
        row->setObjectName(QStringLiteral("snapshotRow"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(6, 4, 6, 4);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* date = new QLabel(qm::dateTexts::dateAndTime(file.createdAt), row);
        date->setObjectName(QStringLiteral("snapshotDate"));
        auto* size = new QLabel(sizeText(file.sizeBytes), row);
        size->setObjectName(QStringLiteral("snapshotSize"));
        qm::dbviews::makeSecondary(size);
        texts->addWidget(date);
        texts->addWidget(size);
        line->addLayout(texts);
        line->addStretch(1);
        auto* restore = new QPushButton(QStringLiteral("Restore"), row);
        restore->setObjectName(QStringLiteral("restoreSnapshot"));
        restore->setEnabled(!m.working());
        // The handlers run long after this loop, when the list of files may have been replaced, so
        // they hold their own copy of the path and not a reference to the entry.
        const fs::path url = file.url;
        // This asks for a restore without starting one: the question appears once the model
        // reports a target and update() opens the box.
        connect(restore, &QPushButton::clicked, model_, [this, url] { model_->requestRestore(url); });
        line->addWidget(restore);
        auto* reveal = new QToolButton(row);
        reveal->setObjectName(QStringLiteral("revealSnapshot"));
        reveal->setAutoRaise(true);
        reveal->setToolTip(QStringLiteral("Show in Files"));
        reveal->setAccessibleName(QStringLiteral("Show in Files"));
        reveal->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("folder"), palette().color(QPalette::WindowText), 16,
                                                  devicePixelRatioF())));
        // Showing the file is possible during a backup or restore too, so unlike its two
        // neighbours this button isn't tied to working().
        connect(reveal, &QToolButton::clicked, this, [url] { qm::backups::reveal(url); });
        line->addWidget(reveal);
        auto* trash = new QToolButton(row);
        trash->setObjectName(QStringLiteral("deleteSnapshot"));
        trash->setAutoRaise(true);
        trash->setToolTip(QStringLiteral("Delete"));
        trash->setAccessibleName(QStringLiteral("Delete"));
        trash->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("trash"), QColor(200, 50, 40), 16, devicePixelRatioF())));
        trash->setEnabled(!m.working());
        connect(trash, &QToolButton::clicked, model_, [this, url] { model_->deleteBackup(url); });
        line->addWidget(trash);
        // The row's name for assistive technology: the snapshot's date and size.
        row->setAccessibleName(QStringLiteral("Snapshot of ") + date->text() + QStringLiteral(", ") + size->text());
        // The counter starts at 0 and grows with the rows, so they keep the order of the files and
        // the stretch is pushed down behind them.
        rows_->insertWidget(at++, row);
    }
    if (files.size() > shown) {
        auto* more = new QLabel(QString::fromStdString(qm::backups::notListed(files.size() - shown)), list_);
        more->setObjectName(QStringLiteral("moreSnapshots"));
        more->setContentsMargins(6, 4, 6, 4);
        qm::dbviews::makeSecondary(more, false, false);
        rows_->insertWidget(at++, more);
    }
    area_->setCurrentIndex(m.backups().empty() ? 0 : 1);
    // Text and visibility come from the same optional. A hidden label takes no room in the column,
    // and the list gets the space back.
    status_->setText(m.status() ? QStringLiteral("\u2713 ") + QString::fromStdString(*m.status()) : QString());
    status_->setVisible(m.status().has_value());
    error_->setText(m.errorMessage() ? QStringLiteral("\u26a0 ") + QString::fromStdString(*m.errorMessage()) : QString());
    error_->setVisible(m.errorMessage().has_value());
    backUp_->setEnabled(!m.working());
    backUp_->setText(m.working() ? QStringLiteral("Working\u2026") : QStringLiteral("Back Up Now"));
    fromFile_->setEnabled(!m.working());
    // The box mirrors the model's target. Its texts are set at every update, because the same box
    // may have asked about the other kind of restore before.
    if (m.restoreTarget()) {
        // What the restore will do: a snapshot brings the database back as it
        // was then; a chosen file leaves exactly what the file makes.
        const QString name = QString::fromStdString(m.database().name);
        const QString warning = QString::fromStdString(QMBackupService::restoreWarning(m.database().type));
        if (m.restoreTargetIsChosenFile()) {
            confirmation_->setText(QStringLiteral("Restore from this file?"));
            confirmation_->setInformativeText(qm::outside::rich(
                name + QStringLiteral(" becomes what this file makes: everything in it now is removed, and only what "
                                      "the file creates is there afterwards. This cannot be undone. ") +
                warning));
        } else {
            confirmation_->setText(QStringLiteral("Restore this snapshot?"));
            confirmation_->setInformativeText(qm::outside::rich(
                QStringLiteral("This replaces the current contents of ") + name +
                QStringLiteral(" with the snapshot: whatever was made since is gone. This cannot be undone. ") +
                warning));
        }
        // Updates can arrive while the question is already open, so it is opened only if it isn't
        // showing.
        if (!confirmation_->isVisible()) confirmation_->open();
    } else if (confirmation_->isVisible()) {
        // Reached when the target is gone while the box still shows. hide() doesn't emit the
        // dialog's finished signal, unlike closing it with an answer.
        confirmation_->hide();
    }
}

// Opens a file panel and returns at once; the chosen path reaches the model later through the
// signal. Cancelling the panel emits no fileSelected, so the model hears nothing and keeps its
// state.
void QMDatabaseBackupSheet::restoreFromFile() {
    auto* dialog = new QFileDialog(this, QStringLiteral("Choose a .sql dump to restore into ") +
                                             QString::fromStdString(model_->database().name));
    dialog->setObjectName(QStringLiteral("restoreFilePanel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters({QStringLiteral("SQL dumps (*.sql)"), QStringLiteral("All files (*)")});
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Restore"));
    // The panel starts in the folder where the service keeps this database's backups; the user can
    // still go elsewhere.
    dialog->setDirectory(QString::fromStdString(model_->service().directory(model_->database()).string()));
    connect(dialog, &QFileDialog::fileSelected, model_,
            [this](const QString& file) { model_->chooseFile(fs::path(file.toStdString())); });
    dialog->open();
}
