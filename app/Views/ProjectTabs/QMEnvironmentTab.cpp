#include "Views/ProjectTabs/QMEnvironmentTab.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMEnvironmentTab::QMEnvironmentTab(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("The project's environment will be here."), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

void QMEnvironmentTab::setProject(const QMProject& project) { project_ = project; }
