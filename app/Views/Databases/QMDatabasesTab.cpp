#include "Views/Databases/QMDatabasesTab.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMDatabasesTab::QMDatabasesTab(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("The project's databases will be here."), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

void QMDatabasesTab::setProject(const QMProject& project) { project_ = project; }
