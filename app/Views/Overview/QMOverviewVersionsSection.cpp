#include "Views/Overview/QMOverviewVersionsSection.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMOverviewVersionsSection::QMOverviewVersionsSection(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QMOverviewState&,
                                                     QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("The project's versions will be here."), this));
}

void QMOverviewVersionsSection::setProject(const QMProject& project) { project_ = project; }
