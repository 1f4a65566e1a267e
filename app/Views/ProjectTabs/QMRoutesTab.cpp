#include "Views/ProjectTabs/QMRoutesTab.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMRoutesTab::QMRoutesTab(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("The project's routes will be here."), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

void QMRoutesTab::setProject(const QMProject& project) { project_ = project; }
