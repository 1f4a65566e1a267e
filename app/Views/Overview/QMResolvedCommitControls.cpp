/*
 * Keeps one column of rows that is cleared and built again from the server model whenever that
 * model signals a package change or the project is set. Commit and revert start detached tasks on
 * the model and touch no widget themselves; what they change appears when the model next signals
 * and rebuild() reads it again. The model is held by a guarded pointer, so it may be destroyed
 * before this widget. When neither part adds a row, the widget hides itself inside its parent.
 */
#include "Views/Overview/QMResolvedCommitControls.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Models/Text/QMDateTexts.hpp"
#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Widgets/QMFormRows.hpp"
#include "Views/Widgets/QMMenuAccessible.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include "Views/Binding/QMModelBinding.hpp"

#include <QProgressBar>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A wrapping label that shows at most `lines` lines.
QLabel* limitedLines(const QString& value, const QFont& font, const QColor& color, int lines, const QString& name,
                     QWidget* parent) {
    auto* label = qm::hostingStyle::label(value, font, color, nullptr, parent);
    label->setObjectName(name);
    // The limit is a height in pixels, not a count of lines: with a line spacing of 15, two lines
    // give 32. Text that wraps beyond it is clipped.
    label->setMaximumHeight(QFontMetrics(font).lineSpacing() * lines + 2);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

QMResolvedCommitControls::QMResolvedCommitControls(const QMProject& project, QMAppViewModel& appVM,
                                                   QMServerViewModel& serverVM, QMOverviewState&, QWidget* parent)
    : QWidget(parent), project_(project), appVM_(appVM), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("resolvedCommitControls"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(6);
    follow();
    rebuild();
}

void QMResolvedCommitControls::setProject(const QMProject& project) {
    project_ = project;
    rebuild();
}

void QMResolvedCommitControls::rebind(const QMProject& project, QMServerViewModel& serverVM) {
    // Connects again only when the helper reports that it moved to another model. A second
    // follow() on the same model would run rebuild() twice for one signal, since connect() accepts
    // duplicates.
    if (qm::binding::rebind(serverVM_, serverVM, {this})) follow();
    setProject(project);
}

void QMResolvedCommitControls::follow() {
    connect(serverVM_, &QMServerViewModel::packageStateChanged, this, &QMResolvedCommitControls::rebuild);
    // An update of the packages disables the revert button, so its start and end need a rebuild
    // too.
    connect(serverVM_, &QMServerViewModel::isUpdatingPackagesChanged, this, &QMResolvedCommitControls::rebuild);
}

QString QMResolvedCommitControls::firstLine(const std::string& message) {
    const QString text = QString::fromStdString(message);
    // Empty parts come from leading or doubled line breaks: "\n\nBump" splits into "", "" and
    // "Bump", and the last is returned. A line of spaces counts as text.
    for (const QString& part : text.split(QLatin1Char('\n')))
        if (!part.isEmpty()) return part;
    return text;
}

QString QMResolvedCommitControls::snapshotTitle(const QMPackageSnapshot& snapshot) {
    // A count of 1 gives "1 package"; 0 and 12 give "0 packages" and "12 packages".
    return qm::dateTexts::dateAndTime(snapshot.takenAt) + QStringLiteral(" \u2014 ") +
           QStringLiteral("%1 package%2").arg(snapshot.packageCount).arg(snapshot.packageCount == 1 ? "" : "s");
}

void QMResolvedCommitControls::commit() {
    if (!serverVM_) return;
    // No message is passed along. The task is detached, so this widget keeps no handle to it and
    // destroying the widget does not cancel it through one.
    QMTask::spawn(serverVM_->commitResolved(project_, std::nullopt)).detach();
}

void QMResolvedCommitControls::revert(const QMPackageSnapshot& snapshot) {
    if (!serverVM_) return;
    QMTask::spawn(serverVM_->revertPackages(project_, snapshot, &appVM_)).detach();
}

void QMResolvedCommitControls::rebuild() {
    // Cleared before the test below, so that no rows of a destroyed model stay on show.
    qm::formRows::clear(column_);
    if (!serverVM_) return;
    addCommitControl();
    addRevertControl();
    // An empty column hides the widget, so it takes no room in the parent's layout. Without a
    // parent it is a window of its own and stays visible even when empty.
    setVisible(column_->count() > 0 || !parentWidget());
}

void QMResolvedCommitControls::addCommitControl() {
    // With no proposed message the whole part is left out, including the error of an earlier
    // commit further down.
    const auto& message = serverVM_->pendingResolvedCommit();
    if (!message) return;
    const QFont callout = qm::hostingStyle::callout(font());
    const QFont caption = qm::hostingStyle::caption(font());
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("resolvedCommitRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* icon = new QLabel(row);
    icon->setPixmap(qm::symbols::pixmap(QStringLiteral("arrow.triangle.branch"), qm::hostingStyle::emberText(this), 16,
                                        devicePixelRatioF()));
    line->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Package.resolved has uncommitted changes"), row);
    title->setObjectName(QStringLiteral("resolvedCommitTitle"));
    title->setFont(callout);
    texts->addWidget(title);
    // One line, cut at its end; the commit uses the whole message.
    auto* proposed = qm::outside::label(row);
    proposed->setObjectName(QStringLiteral("resolvedCommitMessage"));
    proposed->setFont(caption);
    // The text's width must not set the minimum width of the row, so the label ignores its own
    // size hint and may become narrower than its text.
    proposed->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    const QString first = firstLine(*message);
    // Cut at 360 pixels whatever width the label gets; the tooltip below holds the same line
    // uncut.
    proposed->setText(QFontMetrics(caption).elidedText(first, Qt::ElideRight, 360));
    proposed->setToolTip(qm::outside::rich(first));
    qm::hostingStyle::setTextColor(proposed, qm::hostingStyle::tertiary(this));
    texts->addWidget(proposed);
    // The stretch gives the texts all spare width, which keeps the spinner and the button at the
    // right end.
    line->addLayout(texts, 1);
    if (serverVM_->isCommittingResolved()) line->addWidget(qm::formRows::spinner(row, QStringLiteral("committing")));
    auto* commitButton = new QPushButton(QStringLiteral("Commit"), row);
    commitButton->setObjectName(QStringLiteral("commitResolved"));
    // Stays disabled while a commit runs, so a second click cannot start another. The value is
    // read once here; the row built by the next rebuild() brings it up to date.
    commitButton->setEnabled(!serverVM_->isCommittingResolved());
    connect(commitButton, &QPushButton::clicked, this, &QMResolvedCommitControls::commit);
    line->addWidget(commitButton);
    column_->addWidget(row);
    // Added to the column, not to the row, so the error stands below the message and the button.
    if (const auto& error = serverVM_->resolvedCommitError())
        column_->addWidget(limitedLines(QString::fromStdString(*error), caption, qm::hostingStyle::orange(), 2,
                                        QStringLiteral("resolvedCommitError"), this));
}

void QMResolvedCommitControls::addRevertControl() {
    // Without snapshots there is nothing to go back to, so the button, the note and any revert
    // error are all left out.
    const auto& snapshots = serverVM_->packageSnapshots();
    if (snapshots.empty()) return;
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("revertRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* menuButton = new QToolButton(row);
    menuButton->setObjectName(QStringLiteral("revertPackages"));
    menuButton->setText(QStringLiteral("Revert Packages\u2026"));
    menuButton->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("arrow.uturn.backward"), palette().color(QPalette::ButtonText),
                                                  16, devicePixelRatioF())));
    menuButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    // A running update blocks a revert as much as a running revert does, since both change the
    // project's packages.
    menuButton->setEnabled(!serverVM_->isRevertingPackages() && !serverVM_->isUpdatingPackages());
    // setMenu() does not take ownership, so the button is made the parent here and the menu is
    // deleted with it.
    auto* menu = new QMenu(menuButton);
    menu->setObjectName(QStringLiteral("revertMenu"));
    qm::accessibility::nameMenu(menu, QStringLiteral("Revert Packages"));
    for (const auto& snapshot : snapshots) {
        auto* action = menu->addAction(snapshotTitle(snapshot));
        action->setData(QString::fromStdString(snapshot.url.string()));
        // The snapshot is captured by value: the loop variable refers into the model's list, which
        // may have changed by the time an entry is picked. The path stored as the action's data
        // plays no part in the revert.
        connect(action, &QAction::triggered, this, [this, snapshot] { revert(snapshot); });
    }
    menuButton->setMenu(menu);
    line->addWidget(menuButton);
    if (serverVM_->isRevertingPackages()) {
        line->addWidget(qm::formRows::spinner(row, QStringLiteral("reverting")));
        auto* busy = qm::hostingStyle::label(QStringLiteral("Re-resolving\u2026"), qm::hostingStyle::caption(font()),
                                             qm::hostingStyle::secondary(this), nullptr, row);
        busy->setObjectName(QStringLiteral("reResolving"));
        line->addWidget(busy);
    }
    line->addStretch(1);
    column_->addWidget(row);
    QFont caption2 = qm::hostingStyle::caption(font());
    // Slightly smaller than the caption font: 10 points become 9.2.
    caption2.setPointSizeF(caption2.pointSizeF() * 0.92);
    auto* note = qm::hostingStyle::label(
        QStringLiteral("Restores the versions from before an update. Doesn\u2019t undo source changes you made to suit "
                       "the new ones, and forces a rebuild."),
        caption2, qm::hostingStyle::tertiary(this), nullptr, this);
    note->setObjectName(QStringLiteral("revertNote"));
    column_->addWidget(note);
    // Comes last, so a failed revert is reported under the note, in at most three lines.
    if (const auto& error = serverVM_->packageRevertError())
        column_->addWidget(limitedLines(QString::fromStdString(*error), qm::hostingStyle::caption(font()),
                                        qm::hostingStyle::red(), 3, QStringLiteral("packageRevertError"), this));
}
