#include "Views/Overview/QMOverviewCommandsSection.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMOverviewCommandsSection::QMOverviewCommandsSection(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QMOverviewState&,
                                                     QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("The project's commands will be here."), this));
}

void QMOverviewCommandsSection::setProject(const QMProject& project) { project_ = project; }
