/*
 * Builds a one-field dialog that serves both creating and renaming a group; the optional group
 * passed in picks the wording and fills the field. Each edit re-evaluates the confirm button,
 * while the button and Return both lead to commit, which hands the cleaned name to the callback
 * and then accepts the dialog.
 */
#include "Views/Sidebar/QMProjectGroupSheet.hpp"
#include "Views/Widgets/QMWholeLineEdit.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

QMProjectGroupSheet::QMProjectGroupSheet(std::optional<QMProjectGroup> group,
                                         std::function<void(const std::string&)> onCommit, QWidget* parent)
    : QMSheet(380, parent), group_(std::move(group)), onCommit_(std::move(onCommit)) {
    setObjectName(QStringLiteral("projectGroupSheet"));
    setWindowTitle(isRenaming() ? QStringLiteral("Rename Group") : QStringLiteral("New Group"));
    addHeader(isRenaming() ? QStringLiteral("Rename Group") : QStringLiteral("New Group"),
              QStringLiteral("Groups are folders in the sidebar. Drag projects onto a group to file them, or use Move "
                             "to Group."));
    name_ = new QLineEdit(this);
    qm::widgets::holdWholeText(name_);
    name_->setObjectName(QStringLiteral("groupNameField"));
    name_->setPlaceholderText(QStringLiteral("Group Name"));
    name_->setAccessibleName(QStringLiteral("Group Name"));
    if (group_) name_->setText(QString::fromStdString(group_->name));
    sections()->addWidget(name_);
    auto* confirm = addButtons(isRenaming() ? QStringLiteral("Rename") : QStringLiteral("Create"), false);
    auto update = [this, confirm] { confirm->setEnabled(!cleaned(name_->text()).empty()); };
    connect(name_, &QLineEdit::textChanged, this, update);
    // The field got its text before textChanged was connected, so the button's first state has to
    // be set by hand.
    update();
    connect(confirm, &QPushButton::clicked, this, &QMProjectGroupSheet::commit);
    connect(name_, &QLineEdit::returnPressed, this, &QMProjectGroupSheet::commit);
}

// Trims the ends only: "  My Apps " becomes "My Apps", and a name of nothing but white space
// becomes empty.
std::string QMProjectGroupSheet::cleaned(const QString& name) { return name.trimmed().toStdString(); }

void QMProjectGroupSheet::commit() {
    auto name = cleaned(name_->text());
    if (name.empty() || committed_) return;
    // Set before the callback runs. One press of Return can reach commit through the field and
    // through the default button, and the second call must not create or rename again.
    committed_ = true;
    if (onCommit_) onCommit_(name);
    accept();
}

void QMProjectGroupSheet::showEvent(QShowEvent* event) {
    QMSheet::showEvent(event);
    name_->setFocus();
}
