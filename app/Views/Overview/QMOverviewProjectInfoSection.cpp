#include "Views/Overview/QMOverviewProjectInfoSection.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMOverviewProjectInfoSection::QMOverviewProjectInfoSection(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QMOverviewState&,
                                                           QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("The project's details will be here."), this));
}

void QMOverviewProjectInfoSection::setProject(const QMProject& project) { project_ = project; }
