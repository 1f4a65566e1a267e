#include "Views/Databases/QMNewDatabaseSheet.hpp"

QMNewDatabaseSheet::QMNewDatabaseSheet(QMAppViewModel&, std::optional<QMProject>, bool, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("newDatabaseSheet"));
}

QMNewDatabaseSheet* QMNewDatabaseSheet::present(QWidget* parent, QMAppViewModel& appVM,
                                                std::optional<QMProject> project, bool linksToProject) {
    auto* sheet = new QMNewDatabaseSheet(appVM, std::move(project), linksToProject, parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    sheet->open();
    return sheet;
}
