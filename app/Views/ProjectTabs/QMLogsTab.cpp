#include "Views/ProjectTabs/QMLogsTab.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMLogsTab::QMLogsTab(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("The project's request log will be here."), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

void QMLogsTab::setProject(const QMProject& project) { project_ = project; }
