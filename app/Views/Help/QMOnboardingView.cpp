/*
 * Shows a window-modal welcome dialog whose rows come from a static table. The button and Escape
 * both lead to getStarted, which emits dismissed() with the state of the checkbox and then accepts
 * the dialog. finishing_ is set only around that accept(), and closeEvent lets a close event
 * through only while it is set.
 */
#include "Views/Help/QMOnboardingView.hpp"

#include "Views/Help/QMHelpStyle.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

struct Feature {
    const char* title;
    const char* detail;
};

// Each entry becomes one grid row, in this order. The strings are read as UTF-8 and escaped when
// shown, so they hold plain text, not markup.
const Feature features[] = {
    {"Run your Vapor projects", "Add a project folder or start a new one, then build and run its server with one click."},
    {"Real domains with HTTPS", "Every project gets its own .test address with a trusted local certificate."},
    {"Databases on tap", "Install PostgreSQL, MySQL and Redis, create databases and back them up on a schedule."},
    {"Catch every mail", "Mail your projects send lands in Quillmere's own mailbox, never in a real inbox."},
    {"Publish and share", "Put a project on the web, or share a running server for a quick review."},
};

}  // namespace

QMOnboardingView::QMOnboardingView(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("onboarding"));
    setWindowTitle(QStringLiteral("Welcome to Quillmere"));
    setWindowModality(Qt::WindowModal);
    // CustomizeWindowHint drops the default title bar hints, so the title has to be asked for by
    // name, while the close button is masked out.
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) & ~Qt::WindowCloseButtonHint);

    auto* title = QMHelpStyle::title(QStringLiteral("Welcome to Quillmere"), this);
    auto* subtitle = new QLabel(QStringLiteral("Everything your Vapor projects need, running on your own computer."), this);
    subtitle->setWordWrap(true);

    auto* list = new QGridLayout;
    list->setHorizontalSpacing(12);
    list->setVerticalSpacing(10);
    list->setColumnStretch(1, 1);
    int row = 0;
    for (const Feature& feature : features) {
        auto* bullet = new QLabel(QStringLiteral("•"), this);
        bullet->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        // Both parts are escaped before they go into the rich text, so an ampersand or an angle
        // bracket in the table shows as itself.
        auto* text = new QLabel(QStringLiteral("<b>%1</b><br>%2")
                                    .arg(QString::fromUtf8(feature.title).toHtmlEscaped(),
                                         QString::fromUtf8(feature.detail).toHtmlEscaped()),
                                this);
        text->setWordWrap(true);
        list->addWidget(bullet, row, 0);
        list->addWidget(text, row, 1);
        ++row;
    }

    dontShowAgain_ = new QCheckBox(QStringLiteral("Don't show this again"), this);
    dontShowAgain_->setObjectName(QStringLiteral("onboardingDontShowAgain"));
    dontShowAgain_->setChecked(false);

    auto* start = new QPushButton(QStringLiteral("Get Started"), this);
    start->setObjectName(QStringLiteral("onboardingGetStarted"));
    start->setDefault(true);
    connect(start, &QPushButton::clicked, this, &QMOnboardingView::getStarted);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(dontShowAgain_);
    bottom->addStretch(1);
    bottom->addWidget(start);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 20);
    layout->setSpacing(14);
    layout->addWidget(title);
    layout->addWidget(subtitle);
    layout->addLayout(list);
    layout->addStretch(1);
    layout->addLayout(bottom);
    setMinimumWidth(480);
}

void QMOnboardingView::getStarted() {
    // Emitted before accept(), so a directly connected slot runs while the dialog is still open.
    Q_EMIT dismissed(dontShowAgain_->isChecked());
    // While this is set, closeEvent passes a close event on to QDialog, so a close that comes from
    // accept() isn't held back.
    finishing_ = true;
    accept();
    finishing_ = false;
}

// Escape does what "Get Started" does.
void QMOnboardingView::reject() {
    // A dialog that isn't visible has nothing to dismiss, so a stray reject() doesn't emit
    // dismissed().
    if (isVisible()) getStarted();
}

void QMOnboardingView::closeEvent(QCloseEvent* event) {
    if (finishing_)
        QDialog::closeEvent(event);
    else
        event->ignore();
}
