#include "Views/ProjectTabs/QMProjectSettingsSheet.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

QDialog* QMProjectSettingsSheet::present(QWidget* parent, QMAppViewModel& appVM, const QMProject& project) {
    auto* sheet = new QMProjectSettingsSheet(appVM, project, parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    return sheet;
}

QMProjectSettingsSheet::QMProjectSettingsSheet(QMAppViewModel&, const QMProject& project, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("projectSettingsSheet"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Settings of %1 will be here.").arg(QString::fromStdString(project.name)), this));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}
