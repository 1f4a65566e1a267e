/*
 * Fills the section with one label in a column without margins; setProject() only replaces the
 * stored copy of the project, on which the label's text does not depend.
 */
#include "Views/Overview/QMOverviewRedisSection.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMOverviewRedisSection::QMOverviewRedisSection(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QMOverviewState&,
                                               QWidget* parent)
    : QWidget(parent), project_(project) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("The project's Redis database will be here."), this));
}

void QMOverviewRedisSection::setProject(const QMProject& project) { project_ = project; }
