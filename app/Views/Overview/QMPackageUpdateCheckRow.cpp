/*
 * Shows a project's last update check and the buttons that start a new check or an update. Nothing
 * is patched in place: a signal from the application model, the server model or the overview state
 * leads to rebuild(), which empties the column and makes both rows again from current values. What
 * must outlast a rebuild, such as whether the pending updates are expanded, therefore lives in
 * those models and not in the widgets. The buttons only start detached tasks on the server model,
 * and their outcome shows up through a later rebuild.
 */
#include "Views/Overview/QMPackageUpdateCheckRow.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Models/Text/QMDateTexts.hpp"
#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Overview/QMPackageList.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Publish/QMNimbrostView.hpp"
#include "Views/Publish/QMPublishSheet.hpp"
#include "Views/Widgets/QMFormRows.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include "Views/Binding/QMModelBinding.hpp"

#include <QProgressBar>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Only a missing version becomes the dash; a version that is present but empty stays empty.
QString orDash(const std::optional<std::string>& version) {
    return version ? QString::fromStdString(*version) : QStringLiteral("\u2014");
}

QLabel* text(const QString& value, const QFont& font, const QColor& color, const QString& name, QWidget* parent) {
    auto* label = qm::outside::label(value, parent);
    label->setObjectName(name);
    label->setFont(font);
    qm::hostingStyle::setTextColor(label, color);
    return label;
}

// Uses the parent's pixel ratio so that the symbol is rendered for the screen the row is on.
QLabel* symbol(const QString& name, const QColor& tint, int size, QWidget* parent) {
    auto* icon = new QLabel(parent);
    icon->setPixmap(qm::symbols::pixmap(name, tint, size, parent->devicePixelRatioF()));
    return icon;
}

}  // namespace

// The application model and the overview state are held by reference and must outlive this widget.
// The server model is held by a QPointer, which turns null when the model is destroyed, so methods
// that use it check it first or rely on a caller that did.
QMPackageUpdateCheckRow::QMPackageUpdateCheckRow(const QMProject& project, QMAppViewModel& appVM,
                                                 QMServerViewModel& serverVM, QMOverviewState& state, QWidget* parent)
    : QWidget(parent), project_(project), appVM_(appVM), serverVM_(&serverVM), state_(state) {
    setObjectName(QStringLiteral("packageUpdateCheckRow"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(6);
    connect(&appVM_, &QMAppViewModel::updateChecksChanged, this, &QMPackageUpdateCheckRow::rebuild);
    // Kept apart from the other two connections because the server model can be exchanged by
    // rebind(), while the application model and the state stay for the widget's lifetime.
    follow();
    connect(&state_, &QMOverviewState::pendingUpdatesExpandedChanged, this, &QMPackageUpdateCheckRow::rebuild);
    rebuild();
}

// The rebuild is needed because the stored check is looked up by the project's id.
void QMPackageUpdateCheckRow::setProject(const QMProject& project) {
    project_ = project;
    rebuild();
}

void QMPackageUpdateCheckRow::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    // Connects only when the helper reports true: connecting to the same model twice would rebuild
    // the rows twice per signal. The project is set afterwards, so the rebuild it causes already
    // reads the new server model.
    if (qm::binding::rebind(serverVM_, serverVM, {this})) follow();
    setProject(project);
}

// Connects to the current server model only, so serverVM_ must be set and not null when this is
// called.
void QMPackageUpdateCheckRow::follow() {
    connect(serverVM_, &QMServerViewModel::packageStateChanged, this, &QMPackageUpdateCheckRow::rebuild);
    connect(serverVM_, &QMServerViewModel::isUpdatingPackagesChanged, this, &QMPackageUpdateCheckRow::rebuild);
    connect(serverVM_, &QMServerViewModel::serverChanged, this, &QMPackageUpdateCheckRow::rebuild);
}

// Reports false without a server model; rebuild() makes no buttons in that case.
bool QMPackageUpdateCheckRow::checkBlockedByBuild() const {
    if (!serverVM_) return false;
    const auto status = serverVM_->server().status;
    return status == QMServerStatus::building || status == QMServerStatus::starting;
}

QString QMPackageUpdateCheckRow::updatesAvailableText(std::size_t count) {
    return QStringLiteral("%1 update%2 available").arg(count).arg(count == 1 ? "" : "s");
}

// Taken from the list's own row, so the two can't differ. An update from 1.0.0 to 1.1.0 gives
// "1.0.0", "→" and "1.1.0".
QStringList QMPackageUpdateCheckRow::pendingUpdateTexts(const QMAvailableUpdate& update) {
    QStringList texts;
    for (const auto& part : pendingUpdateRow(update).parts) texts << part.text;
    return texts;
}

// An empty result means that no check is stored for the project, which is different from a check
// that failed or found nothing. The result is a copy, so a later change to the stored checks
// doesn't affect a row being built.
std::optional<QMUpdateCheck> QMPackageUpdateCheckRow::check() const {
    const auto& checks = appVM_.updateChecks();
    auto found = checks.find(project_.id);
    if (found == checks.end()) return std::nullopt;
    return found->second;
}

void QMPackageUpdateCheckRow::checkForUpdates() {
    if (!serverVM_) return;
    // Detached, so no handle is kept here: the widget can neither wait for the check nor cancel
    // it.
    QMTask::spawn(serverVM_->checkForUpdates(project_, &appVM_)).detach();
}

void QMPackageUpdateCheckRow::updatePackages() {
    if (!serverVM_) return;
    QMTask::spawn(serverVM_->updatePackages(project_, &appVM_)).detach();
}

void QMPackageUpdateCheckRow::rebuild() {
    // Cleared before the server model is tested, so that the old rows also go when the model no
    // longer exists. Past the test, actionRow() can use the model without a check of its own.
    qm::formRows::clear(column_);
    if (!serverVM_) return;
    column_->addWidget(statusRow());
    column_->addWidget(actionRow());
}

// The parts are filled by position: text, tone, monospaced, struck out. Versions are monospaced,
// words are notes, and the version a package moves to has the update colour.
QMPackageListRow QMPackageUpdateCheckRow::pendingUpdateRow(const QMAvailableUpdate& update) {
    using Tone = QMPackageListRow::Tone;
    QMPackageListRow row;
    row.identity = QString::fromStdString(update.identity);
    row.name = row.identity;
    switch (update.kind) {
        case QMAvailableUpdate::Kind::update:
            // The arrow is a note with its character as text, not an arrow part, so
            // pendingUpdateTexts() gets it from the text field and the list paints it in the
            // caption font.
            row.parts = {{orDash(update.from), Tone::value, true},
                         {QStringLiteral("\u2192"), Tone::note},
                         {orDash(update.to), Tone::update, true}};
            break;
        case QMAvailableUpdate::Kind::added:
            // An added package has no earlier version to show, so "new" stands in its place.
            row.parts = {{QStringLiteral("new"), Tone::note}, {orDash(update.to), Tone::update, true}};
            break;
        case QMAvailableUpdate::Kind::removed:
            // The second true strikes out the version that goes away. A removed package pinned at
            // 2.3.0 reads as a struck 2.3.0 followed by "no longer needed".
            row.parts = {{orDash(update.from), Tone::value, true, true}, {QStringLiteral("no longer needed"), Tone::note}};
            break;
    }
    return row;
}

// Chooses between four states: pending updates, up to date, not checked, and a failed check, for
// which the line stays blank.
QWidget* QMPackageUpdateCheckRow::statusRow() {
    auto* holder = new QWidget(this);
    holder->setObjectName(QStringLiteral("updateStatusRow"));
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    column->addLayout(line);
    const QFont callout = qm::hostingStyle::callout(font());
    const QFont caption = qm::hostingStyle::caption(font());
    const QColor secondary = qm::hostingStyle::secondary(this);
    const QColor tertiary = qm::hostingStyle::tertiary(this);
    const auto check = this->check();
    // Worked out once per build of the row, so the relative time moves on only with the next
    // rebuild.
    const QString checkedAt =
        check ? qm::dateTexts::relative(check->checkedAt, qm::date::now()) : QString();

    if (check && !check->failure && !check->updates.empty()) {
        // Read from the shared state, because the toggle itself is replaced on each rebuild and
        // would forget it.
        const bool expanded = state_.pendingUpdatesExpanded();
        auto* toggle = new QToolButton(holder);
        toggle->setObjectName(QStringLiteral("pendingUpdatesToggle"));
        toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
        toggle->setAutoRaise(true);
        toggle->setCheckable(true);
        toggle->setChecked(expanded);
        // The whole label takes clicks.
        auto* label = new QPushButton(holder);
        label->setObjectName(QStringLiteral("pendingUpdatesLabel"));
        label->setFlat(true);
        label->setFont(callout);
        label->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("arrow.up.circle.fill"),
                                                 qm::hostingStyle::emberText(this), 16, devicePixelRatioF())));
        label->setText(updatesAvailableText(check->updates.size()));
        label->setStyleSheet(QStringLiteral("QPushButton { border: none; text-align: left; padding: 0; }"));
        // Reads the state at the time of the click instead of capturing the value above. The row
        // is not changed here; the state's change signal, connected in the constructor, rebuilds
        // it with the arrow and the list to match.
        auto flip = [this] { state_.setPendingUpdatesExpanded(!state_.pendingUpdatesExpanded()); };
        connect(toggle, &QToolButton::clicked, this, flip);
        connect(label, &QPushButton::clicked, this, flip);
        line->addWidget(toggle);
        line->addWidget(label);
        line->addWidget(text(checkedAt, caption, tertiary, QStringLiteral("checkedAt"), holder));
        line->addStretch(1);
        // The list exists only while expanded, so a collapsed group builds no rows.
        if (expanded) {
            // One list however many updates the check found.
            auto* list = new QMPackageList(QStringLiteral("pendingUpdates"), holder);
            list->setAccessibleName(QStringLiteral("Updates found"));
            list->setIndent(24);
            std::vector<QMPackageListRow> rows;
            rows.reserve(check->updates.size());
            for (const auto& update : check->updates) rows.push_back(pendingUpdateRow(update));
            list->setRows(std::move(rows));
            column->addWidget(list);
        }
        return holder;
    }
    // A check without a failure that gets this far has no updates, since the branch above has
    // already returned for the others.
    if (check && !check->failure) {
        line->addWidget(symbol(QStringLiteral("checkmark.circle"), secondary, 14, holder));
        line->addWidget(text(QStringLiteral("Everything up to date"), callout, secondary, QStringLiteral("upToDate"), holder));
        line->addWidget(text(checkedAt, caption, tertiary, QStringLiteral("checkedAt"), holder));
    } else if (!check) {
        line->addWidget(text(QStringLiteral("Not checked yet"), callout, secondary, QStringLiteral("notChecked"), holder));
    }
    line->addStretch(1);
    return holder;
}

// Needs a live server model, which rebuild() has made sure of.
QWidget* QMPackageUpdateCheckRow::actionRow() {
    auto* holder = new QWidget(this);
    holder->setObjectName(QStringLiteral("updateActions"));
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    const bool checking = serverVM_->isCheckingUpdates();
    const bool updating = serverVM_->isUpdatingPackages();
    if (checking || updating) {
        line->addWidget(qm::formRows::spinner(holder, QStringLiteral("updateProgress")));
        // Checking wins over updating when both are reported, so a single text stands beside the
        // spinner.
        line->addWidget(text(checking ? QStringLiteral("Checking\u2026") : QStringLiteral("Updating\u2026"),
                             qm::hostingStyle::caption(font()), qm::hostingStyle::secondary(this),
                             QStringLiteral("updateProgressText"), holder));
    }
    line->addStretch(1);
    auto* checkButton = new QPushButton(QStringLiteral("Check for Updates"), holder);
    checkButton->setObjectName(QStringLiteral("checkForUpdates"));
    // A running check, a running update or a starting or building server disables this. The
    // server's status is read again on serverChanged, which enables the button once the build is
    // over.
    checkButton->setEnabled(!checking && !updating && !checkBlockedByBuild());
    connect(checkButton, &QPushButton::clicked, this, &QMPackageUpdateCheckRow::checkForUpdates);
    line->addWidget(checkButton);
    const auto check = this->check();
    // The button is created only when the stored check lists updates, so it is absent before the
    // first check and after one that found none.
    if (check && !check->updates.empty()) {
        auto* update = new QPushButton(QStringLiteral("Update Packages"), holder);
        update->setObjectName(QStringLiteral("updatePackages"));
        qm::hostingStyle::makeProminent(update);
        // Disabled while either operation runs, so a second click can't start an update on top of
        // it.
        update->setEnabled(!checking && !updating);
        connect(update, &QPushButton::clicked, this, &QMPackageUpdateCheckRow::updatePackages);
        line->addWidget(update);
    }
    return holder;
}
