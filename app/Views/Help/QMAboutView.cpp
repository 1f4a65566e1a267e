/*
 * Builds a fixed-size window from three centred labels, all in the constructor: a heading at twice
 * the normal text size, the version text just as the caller passes it, and a one-line description.
 */
#include "Views/Help/QMAboutView.hpp"

#include "Views/Help/QMHelpStyle.hpp"

#include <QLabel>
#include <QVBoxLayout>

QMAboutView::QMAboutView(const QString& version, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("about"));
    setWindowTitle(QStringLiteral("About Quillmere"));

    auto* name = QMHelpStyle::title(QStringLiteral("Quillmere"), this, 2.0);
    name->setObjectName(QStringLiteral("aboutName"));

    auto* versionLabel = new QLabel(version, this);
    versionLabel->setObjectName(QStringLiteral("aboutVersion"));
    // A label's text can't be selected by default; this flag lets the version be marked with the
    // mouse and copied.
    versionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* tagline = new QLabel(QStringLiteral("A local development environment for Vapor web projects."), this);
    tagline->setObjectName(QStringLiteral("aboutTagline"));
    tagline->setWordWrap(true);

    for (QLabel* label : {name, versionLabel, tagline}) label->setAlignment(Qt::AlignHCenter);
    // Only the version label is dimmed, so that it reads as secondary next to the name and the
    // description.
    QMHelpStyle::dim(versionLabel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 28, 40, 28);
    layout->setSpacing(8);
    layout->addWidget(name);
    layout->addWidget(versionLabel);
    layout->addSpacing(6);
    layout->addWidget(tagline);
    setMinimumWidth(340);
    // The window is as large as its content and no larger.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
