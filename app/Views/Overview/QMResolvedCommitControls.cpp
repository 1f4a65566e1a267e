#include "Views/Overview/QMResolvedCommitControls.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMResolvedCommitControls::QMResolvedCommitControls(const QMProject& project, QMAppViewModel&, QMServerViewModel&, QMOverviewState&, QWidget* parent)
    : QWidget(parent), project_(project) {
    setObjectName(QStringLiteral("resolvedCommitControls"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("the commit and revert controls of Package.resolved"), this));
}

void QMResolvedCommitControls::setProject(const QMProject& project) { project_ = project; }
