// The licence gate, the welcome sheet, the about window, the help window and
// the release-notes window.
#include "QMGallery.hpp"

#include "../../support/QMMemoryPreferenceStore.hpp"

#include "KZWhatsNewWindow.hpp"
#include "Models/Help/QMAboutInfo.hpp"
#include "Models/Help/QMMarkdown.hpp"
#include "Models/Help/QMResources.hpp"
#include "Models/Help/QMWebsite.hpp"
#include "Views/Help/QMAboutView.hpp"
#include "Views/Help/QMEULAGateView.hpp"
#include "Views/Help/QMHelpGuideView.hpp"
#include "Views/Help/QMOnboardingView.hpp"

#include <QColor>
#include <QLineEdit>

namespace {

QWidget* gate(const QString& resource) {
    auto* view = new QMEULAGateView(QMMarkdown::blocks(resource), QMWebsite::privacyURL(), QMWebsite::termsURL());
    view->resize(860, 620);
    return view;
}

// A release-notes window after an update from `from`; the state lives in the
// window's own store.
QWidget* whatsNewWindow(const char* from, bool withNotes) {
    struct Holder : QObject {
        qmtest::MemoryPreferenceStore store;
    };
    auto* holder = new Holder;
    holder->store.values["qm.lastLaunchedVersion"] = from;
    QMResources::ensureLoaded();
    auto notes = withNotes ? KZReleaseNotes::bundled(QMResources::releaseNotesPath()) : std::nullopt;
    auto* whatsNew = new KZWhatsNew(notes, QStringLiteral("1.23.0"), holder->store, QStringLiteral("qm."),
                                    KZWhatsNew::Policy::everyRelease, holder);
    whatsNew->recordLaunch(true);
    auto* window = new KZWhatsNewWindow(*whatsNew, QStringLiteral("Quillmere"), QColor(0xE0, 0x5A, 0x2B),
                                        QMWebsite::changelogURL());
    holder->setParent(window);
    return window;
}

}  // namespace

QM_GALLERY_ENTRY("help-eula-gate", [] { return gate(QStringLiteral("EULA")); });
QM_GALLERY_ENTRY("help-eula-gate-missing-text", [] { return gate(QStringLiteral("NoSuchAgreement")); });
QM_GALLERY_ENTRY("help-onboarding", [] { return new QMOnboardingView; });
QM_GALLERY_ENTRY("help-about", [] { return new QMAboutView(QMAboutInfo::versionText(QStringLiteral("1.4"), QStringLiteral("212"))); });
QM_GALLERY_ENTRY("help-guide", [] { return new QMHelpGuideView; });
QM_GALLERY_ENTRY("help-guide-article", [] {
    auto* view = new QMHelpGuideView;
    view->selectArticle(QStringLiteral("domains-and-https"));
    return view;
});
QM_GALLERY_ENTRY("help-guide-search", [] {
    auto* view = new QMHelpGuideView;
    view->findChild<QLineEdit*>(QStringLiteral("helpSearch"))->setText(QStringLiteral("backup"));
    return view;
});
QM_GALLERY_ENTRY("help-guide-no-results", [] {
    auto* view = new QMHelpGuideView;
    view->findChild<QLineEdit*>(QStringLiteral("helpSearch"))->setText(QStringLiteral("kubernetes"));
    return view;
});
QM_GALLERY_ENTRY("whatsnew-after-update", [] { return whatsNewWindow("1.21.0", true); });
QM_GALLERY_ENTRY("whatsnew-without-notes", [] { return whatsNewWindow("1.22.1", false); });
