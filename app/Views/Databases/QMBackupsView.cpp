/*
 * Shows the backup schedule and each backable database's snapshots, and passes what the user does
 * on to the page model. Control runs in a loop: clicks call the model, its `changed` signal calls
 * update, and update sets every changing widget from the model's state, building the database
 * sections anew each time. The restore question and the failure box follow the same rule: they
 * open and close according to what the model holds, and their answers go back to it. The widgets
 * are created once by build, which has to run before the first update.
 */
#include "Views/Databases/QMBackupsView.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Views/Widgets/QMPageFrame.hpp"

#include "Core/Text/QMText.hpp"
#include "Models/QMSettingsTab.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "ViewModels/Databases/QMBackupSweepSource.hpp"
#include "ViewModels/Databases/QMBackupWork.hpp"
#include "ViewModels/Databases/QMBackupsPageModel.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "Models/Text/QMDateTexts.hpp"
#include "Views/Databases/QMDatabaseBackupSheet.hpp"
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/Widgets/QMFormRows.hpp"
#include "Views/Databases/QMScheduleStatusRows.hpp"
#include "Views/Common/QMSweepProgressLabel.hpp"

#include <QDateTime>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <span>

namespace {

// Window text at half strength, used for the schedule dot while automatic backups are off. Read
// from the widget's palette at each call, so it follows the theme.
QColor secondaryColor(const QWidget* widget) {
    QColor color = widget->palette().color(QPalette::WindowText);
    color.setAlphaF(0.5f);
    return color;
}

}  // namespace

QMBackupsView::QMBackupsView(QMAppViewModel* appVM, QMDatabaseViewModel* dbVM, QMBackupSweepSource* scheduler,
                             QMNoticeCenter* notices, QMPreferenceStore& settings, QWidget* parent)
    : QWidget(parent), model_(new QMBackupsPageModel(appVM, dbVM, scheduler, settings, this)), notices_(notices) {
    setObjectName(QStringLiteral("backupsPage"));
    // The order matters: build needs model_, update needs the widgets that build creates, and the
    // reload comes last so that a change it signals already reaches the page.
    build();
    connect(model_, &QMBackupsPageModel::changed, this, &QMBackupsView::update);
    model_->reload();
}

void QMBackupsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->reload();
}

void QMBackupsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // This event comes both when the window gains and when it loses activation; isActiveWindow
    // keeps only the gain. A hidden page can skip it because showEvent reloads anyway.
    if (event->type() == QEvent::ActivationChange && isVisible() && isActiveWindow()) model_->reload();
}

void QMBackupsView::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 10, 16, 10);
    headerRow->setSpacing(12);
    headerRow->addWidget(qm::dbviews::symbolLabel(QStringLiteral("externaldrive.badge.timemachine"), 20, true, header));
    auto* title = new QLabel(QStringLiteral("Backups"), header);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    // The title given here is a placeholder: update hides the label while no sweep runs and sets
    // the real progress once one does.
    sweep_ = new QMSweepProgressLabel("Backing up", std::nullopt, std::nullopt, header);
    sweep_->setObjectName(QStringLiteral("sweepProgress"));
    QFont small = sweep_->font();
    small.setPointSizeF(small.pointSizeF() * 0.88);
    // Goes through setTextFont rather than setFont, so that the inner label gets the font and its
    // text is shortened again with the new metrics.
    sweep_->setTextFont(small);
    headerRow->addWidget(sweep_);
    count_ = new QLabel(header);
    count_->setObjectName(QStringLiteral("backupCount"));
    qm::dbviews::makeSecondary(count_);
    headerRow->addWidget(count_);
    backUpAll_ = new QPushButton(QStringLiteral("Back Up All"), header);
    backUpAll_->setObjectName(QStringLiteral("backUpAll"));
    connect(backUpAll_, &QPushButton::clicked, model_, &QMBackupsPageModel::startBackUpAll);
    headerRow->addWidget(backUpAll_);
    column->addWidget(header);
    QVBoxLayout* formColumn = nullptr;
    // formColumn is filled in by the call; it is the layout that the schedule box and the sections
    // are added to below.
    auto* form = qm::page::addScrollingForm(this, column, &formColumn);

    auto* scheduleBox = new QGroupBox(QStringLiteral("Schedule"), form);
    scheduleBox->setObjectName(QStringLiteral("scheduleSection"));
    auto* rows = new QFormLayout(scheduleBox);
    auto* state = new QWidget(scheduleBox);
    auto* stateRow = new QHBoxLayout(state);
    stateRow->setContentsMargins(0, 0, 0, 0);
    stateRow->setSpacing(6);
    scheduleDot_ = new QMFilledDot(secondaryColor(this), state);
    schedule_ = new QLabel(state);
    schedule_->setObjectName(QStringLiteral("scheduleState"));
    qm::dbviews::makeSecondary(schedule_, false, false);
    stateRow->addWidget(scheduleDot_);
    stateRow->addWidget(schedule_);
    stateRow->addStretch(1);
    rows->addRow(QStringLiteral("Automatic backups"), state);
    // When it last ran, when it runs next and who runs it; the rows keep
    // their relative times current themselves.
    if (auto* appVM = model_->appViewModel()) {
        // Without an app view model these rows aren't made and statusRows_ stays null, which
        // update checks for. Both callbacks fetch the scheduler anew at each call and cope with
        // there being none: no last run, and a default QMDate as the next one.
        statusRows_ = new QMScheduleStatusRows(
            *appVM, rows,
            [this]() -> std::optional<QMDate> {
                const auto* scheduler = model_->scheduler();
                return scheduler ? scheduler->lastRun() : std::nullopt;
            },
            [this] {
                const auto* scheduler = model_->scheduler();
                return scheduler ? scheduler->nextRun() : QMDate{};
            });
    }
    auto* change = new QPushButton(QStringLiteral("Change in Settings\u2026"), scheduleBox);
    change->setObjectName(QStringLiteral("changeInSettings"));
    connect(change, &QPushButton::clicked, this, &QMBackupsView::openSettings);
    auto* changeRow = new QHBoxLayout;
    changeRow->addWidget(change);
    changeRow->addStretch(1);
    rows->addRow(changeRow);
    message_ = qm::outside::label(scheduleBox);
    message_->setObjectName(QStringLiteral("message"));
    message_->setWordWrap(true);
    qm::dbviews::makeSecondary(message_);
    rows->addRow(message_);
    formColumn->addWidget(scheduleBox);

    // The sections get a holder and layout of their own, so that rebuildSections can empty that
    // layout completely without touching the schedule box above it.
    auto* sectionsHolder = new QWidget(form);
    sections_ = new QVBoxLayout(sectionsHolder);
    sections_->setContentsMargins(0, 0, 0, 0);
    sections_->setSpacing(12);
    formColumn->addWidget(sectionsHolder);
    // Takes up the spare height, so that a short page keeps its boxes at the top.
    formColumn->addStretch(1);

    // Created once without a question; update fills in the database's name before opening it. Both
    // answers go to the model, so declining also withdraws the request there.
    confirmation_ = qm::dbviews::confirmation(
        this, QStringLiteral("restoreConfirmation"),
        QString(), QStringLiteral("Restore"), QStringLiteral("confirmRestore"), [this](bool restore) {
            if (restore)
                model_->confirmRestore();
            else
                model_->cancelRestore();
        });
    confirmation_->setTextFormat(Qt::PlainText);
    failure_ = new QMessageBox(QMessageBox::Warning, QString(), QString(), QMessageBox::Ok, this);
    failure_->setObjectName(QStringLiteral("backupFailed"));
    failure_->setWindowModality(Qt::WindowModal);
    // Closing the box has to clear the failure in the model, or the next update would open it
    // again. QDialog doesn't emit `finished` on a plain hide(), so the hide in update doesn't come
    // back through here.
    connect(failure_, &QMessageBox::finished, model_, &QMBackupsPageModel::clearFailure);
}

void QMBackupsView::openSettings() {
    // Set before the notification is posted, so that the wanted tab is already in place when a
    // receiver opens the settings.
    if (notices_) notices_->setRequestedSettingsTab(QMSettingsTab::backups);
    QMAppNotificationCenter::shared().post(QStringLiteral("qm.openSettings"));
}

// Brings the whole page in line with the model and can run any number of times. The name hides
// QWidget::update(), so calling update() on this class refreshes the contents and is no request to
// repaint.
void QMBackupsView::update() {
    const auto& m = *model_;
    const auto* scheduler = m.scheduler();
    // The scheduler may be null; `sweeping` is then false, which is what makes the unchecked uses
    // of the scheduler on the next line valid.
    const bool sweeping = scheduler && scheduler->isBackingUp();
    if (sweeping) sweep_->setSweep("Backing up", scheduler->progress(), scheduler->sweepStartedAt());
    sweep_->setVisible(sweeping);
    count_->setText(m.countText());
    backUpAll_->setEnabled(m.canBackUpAll());
    const bool enabled = m.backupEnabled();
    schedule_->setText(m.scheduleText());
    scheduleDot_->setColor(enabled ? QColor(52, 168, 83) : secondaryColor(this));
    // Outside a sweep the scheduler is still asked for its start time; only a missing scheduler
    // gives none here.
    if (statusRows_) statusRows_->setSchedule(enabled, sweeping, scheduler ? scheduler->sweepStartedAt() : std::nullopt);
    message_->setText(m.message() ? QString::fromStdString(*m.message()) : QString());
    message_->setVisible(m.message().has_value());
    // Runs on every change, whatever it was, so nothing may keep a pointer to a section's widgets
    // between updates.
    rebuildSections();

    if (m.restoreTarget()) {
        // Plain text: the name shows as itself, and the box's accessible
        // name (its text) carries no markup.
        const QString question = QStringLiteral("Restore \u201c") +
                                 QString::fromStdString(m.restoreTarget()->database.name) +
                                 QStringLiteral("\u201d from this backup?");
        confirmation_->setText(question);
        confirmation_->setAccessibleName(question);
        // The second paragraph depends on the database's type, so it is composed with each request
        // instead of once in build.
        confirmation_->setInformativeText(qm::outside::rich(
            QStringLiteral("This replaces everything currently in the database with the contents of the backup. "
                           "It can\u2019t be undone. ") +
            QString::fromStdString(QMBackupService::restoreWarning(m.restoreTarget()->database.type))));
        // Updates can arrive while the question is already on screen; only its text is then
        // refreshed. open() returns at once, and the answer comes through the callback given in
        // build.
        if (!confirmation_->isVisible()) confirmation_->open();
    } else if (confirmation_->isVisible()) {
        // The model no longer holds a request, so a question still standing would ask about
        // nothing.
        confirmation_->hide();
    }
    if (m.failure()) {
        failure_->setText(m.failureTitle());
        failure_->setInformativeText(qm::outside::rich(*m.failure()));
        if (!failure_->isVisible()) failure_->open();
    } else if (failure_->isVisible()) {
        failure_->hide();
    }
}

void QMBackupsView::rebuildSections() {
    // takeAt hands the layout item over to the caller, hence the delete at the end of the loop.
    // Deleting the item doesn't delete its widget, which is why the widget is dealt with
    // separately. An empty layout returns null and ends the loop.
    while (auto* item = sections_->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // Out of the page at once; deleted once the event that led here is over.
            widget->hide();
            widget->setParent(nullptr);
            // A click on a button inside a section can lead to this rebuild. Deleting at once
            // could then destroy that button while its own signal is still being delivered.
            widget->deleteLater();
        }
        delete item;
    }
    const auto databases = model_->backable();
    if (databases.empty()) {
        auto* box = new QGroupBox(QStringLiteral("Databases"));
        box->setObjectName(QStringLiteral("noDatabases"));
        auto* row = new QHBoxLayout(box);
        row->addWidget(qm::dbviews::symbolLabel(QStringLiteral("externaldrive"), 16, false, box));
        auto* text = new QLabel(QStringLiteral("No PostgreSQL or MySQL databases. SQLite is a file you can copy, and "
                                               "Redis is a cache \u2014 neither is dumped."),
                                box);
        text->setWordWrap(true);
        qm::dbviews::makeSecondary(text, false, false);
        row->addWidget(text, 1);
        sections_->addWidget(box);
        // With nothing to list, the explaining box is the only section.
        return;
    }
    for (const auto& database : databases) {
        // Made without a parent: adding it to sections_ at the end of the loop hands it to the
        // holder widget.
        auto* box = new QGroupBox;
        box->setObjectName(QStringLiteral("section"));
        // All sections share one object name; the ID tells them apart.
        box->setProperty("databaseID", QString::fromStdString(database.id.uuidString()));
        auto* column = new QVBoxLayout(box);
        auto* head = new QHBoxLayout;
        auto* name = qm::outside::label(QString::fromStdString(database.name) + QStringLiteral(" \u2014 ") +
                                            QString::fromUtf8(qm::displayName(database.type).data()),
                                        box);
        name->setObjectName(QStringLiteral("sectionTitle"));
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        head->addWidget(name);
        head->addStretch(1);
        // While work on this database is under way, the spinner takes the button's place, so no
        // second backup of it can be started from here.
        if (model_->isWorking(database.id)) {
            auto* spinner = new QProgressBar(box);
            spinner->setObjectName(QStringLiteral("working"));
            spinner->setRange(0, 0);
            spinner->setTextVisible(false);
            spinner->setFixedWidth(60);
            spinner->setMaximumHeight(10);
            head->addWidget(spinner);
        } else {
            auto* now = new QPushButton(QStringLiteral("Back Up Now"), box);
            now->setObjectName(QStringLiteral("backUpNow"));
            // The database is captured by copy, because the list it comes from is local to this
            // function and gone by the time of a click.
            connect(now, &QPushButton::clicked, model_, [this, database] { model_->startBackUp(database); });
            head->addWidget(now);
        }
        column->addLayout(head);
        const auto& files = model_->backups(database.id);
        if (files.empty()) {
            auto* none = new QLabel(QStringLiteral("No backups yet."), box);
            none->setObjectName(QStringLiteral("noBackups"));
            qm::dbviews::makeSecondary(none, false, false);
            column->addWidget(none);
        }
        // The newest ones, as many as a retention setting usually keeps; the
        // folder may hold any number more (files put there by hand).
        const auto shown = std::min(files.size(), qm::backups::rowsShown);
        // `shown` is never larger than the list, as first() requires. The rows are the leading
        // entries in the order the model returns them.
        for (const auto& file : std::span(files).first(shown)) {
            auto* row = new QWidget(box);
            row->setObjectName(QStringLiteral("snapshotRow"));
            // Without this policy the row wouldn't emit customContextMenuRequested, which the menu
            // below depends on.
            row->setContextMenuPolicy(Qt::CustomContextMenu);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 2, 0, 2);
            line->setSpacing(10);
            line->addWidget(qm::dbviews::symbolLabel(QStringLiteral("doc.zipper"), 18, true, row));
            auto* texts = new QVBoxLayout;
            texts->setSpacing(0);
            texts->addWidget(new QLabel(qm::dateTexts::dateAndTime(file.createdAt), row));
            auto* fileName = qm::outside::label(row);
            fileName->setObjectName(QStringLiteral("fileName"));
            QFont mono(QStringLiteral("monospace"));
            mono.setStyleHint(QFont::Monospace);
            mono.setPointSizeF(fileName->font().pointSizeF() * 0.8);
            fileName->setFont(mono);
            qm::dbviews::makeSecondary(fileName, true, false);
            // A QLabel doesn't shorten its text itself, so the name is cut to 380 pixels here,
            // measured in the monospace font it is shown in. Cutting in the middle keeps the start
            // and the extension readable, and the tooltip has the whole name.
            fileName->setText(QFontMetrics(mono).elidedText(QString::fromStdString(file.url.filename().string()),
                                                            Qt::ElideMiddle, 380));
            fileName->setToolTip(qm::outside::rich(file.url.filename().string()));
            texts->addWidget(fileName);
            line->addLayout(texts, 1);
            // The same units as the database's backup sheet (KB, MB, …).
            auto* size = new QLabel(QString::fromStdString(qm::text::byteCount(file.sizeBytes)), row);
            size->setObjectName(QStringLiteral("size"));
            qm::dbviews::makeSecondary(size);
            line->addWidget(size);
            auto* restore = new QPushButton(QStringLiteral("Restore\u2026"), row);
            restore->setObjectName(QStringLiteral("restore"));
            // Set once per rebuild: the button becomes usable again through the update that
            // follows the end of the work, not by itself.
            restore->setEnabled(!model_->isWorking(database.id));
            // Only files the request with the model. The restore itself waits for the question
            // that update opens once the model has a restore target.
            connect(restore, &QPushButton::clicked, model_,
                    [this, database, file] { model_->requestRestore(QMRestoreRequest{database, file}); });
            line->addWidget(restore);
            // The file is copied into the handler, as the loop's reference doesn't outlive this
            // function. The row can be a bare pointer because it is also the sender: the
            // connection ends when the row is destroyed.
            connect(row, &QWidget::customContextMenuRequested, this, [this, row, file](const QPoint& at) {
                QMenu menu(this);
                menu.addAction(QStringLiteral("Show in Files"), this, [file] { qm::backups::reveal(file.url); });
                menu.addAction(QStringLiteral("Delete Backup"), this, [this, file] { model_->deleteBackup(file); });
                // `at` is in the row's own coordinates, while exec expects screen coordinates.
                // exec returns only after the menu has closed, so the menu can live on the stack.
                menu.exec(row->mapToGlobal(at));
            });
            column->addWidget(row);
        }
        // Passes on the number left out, which is at least 1 here: ten files beyond the limit give
        // 10.
        if (files.size() > shown) {
            auto* more = new QLabel(QString::fromStdString(qm::backups::notListed(files.size() - shown)), box);
            more->setObjectName(QStringLiteral("moreBackups"));
            qm::dbviews::makeSecondary(more, false, false);
            column->addWidget(more);
        }
        sections_->addWidget(box);
    }
}
