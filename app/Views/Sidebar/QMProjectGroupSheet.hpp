#pragma once

// Asks for the name of a sidebar group: a new one ("New Group", "Create") or
// an existing one to rename ("Rename Group", "Rename"). The confirm button
// stays disabled while the name is blank; a confirmed name reaches `onCommit`
// without the white space around it, once, and the sheet closes.

// Qt first: moc reads the standard headers after it.
#include <QDialog>

#include "Models/Sidebar/QMProjectGroup.hpp"
#include "Views/Sidebar/QMSheet.hpp"

#include <functional>
#include <optional>
#include <string>

class QLineEdit;

class QMProjectGroupSheet : public QMSheet {
    Q_OBJECT
public:
    QMProjectGroupSheet(std::optional<QMProjectGroup> group, std::function<void(const std::string&)> onCommit,
                        QWidget* parent = nullptr);

    bool isRenaming() const { return group_.has_value(); }
    QLineEdit* nameField() const { return name_; }
    // Runs the commit: nothing while the cleaned name is empty.
    void commit();

    static std::string cleaned(const QString& name);

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::optional<QMProjectGroup> group_;
    std::function<void(const std::string&)> onCommit_;
    QLineEdit* name_ = nullptr;
    bool committed_ = false;
};
