#include "Views/Overview/QMOverviewDatabaseSection.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMOverviewDatabaseSection::QMOverviewDatabaseSection(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QMOverviewState&,
                                                     QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("The project's database will be here."), this));
}

void QMOverviewDatabaseSection::setProject(const QMProject& project) { project_ = project; }
