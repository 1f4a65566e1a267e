#include "Views/ProjectTabs/QMDomainsTab.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMDomainsTab::QMDomainsTab(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("The project's domain will be here."), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

void QMDomainsTab::setProject(const QMProject& project) { project_ = project; }
