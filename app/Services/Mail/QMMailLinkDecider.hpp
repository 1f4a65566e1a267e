#pragma once

// What the mail preview does with a navigation: nothing navigates inside it
// except its own blank document (and jumps within it); web and mail links are
// handed to the desktop (default browser or mail client) and the preview
// stays where it was; every other target is refused. The decision depends on
// the URL alone, never on how the navigation came about.

#include <QUrl>

#include <functional>
#include <optional>

struct QMMailLinkDecider {
    enum class Decision {
        allow,        // stays inside the preview (the blank document, a jump within it)
        openOutside,  // given to `open`; the preview does not move
        cancel,       // refused
    };

    // Opens a URL outside the application; by default the desktop's handler.
    std::function<void(const QUrl&)> open = defaultOpen;

    static void defaultOpen(const QUrl& url);

    // By the link's kind: none → cancel; http, https, mailto → openOutside;
    // about → allow; no scheme or any other scheme → cancel.
    static Decision decision(const std::optional<QUrl>& url);

    // Decides one navigation and, when it leads outside, opens it (a mail
    // link as handedOn() leaves it).
    Decision decidePolicy(const std::optional<QUrl>& url) const;

    // What goes to the desktop for a link: a mail link keeps only its
    // address, subject and body (the mail program would act on any other
    // field, such as a file to attach); other links stay as they are.
    static QUrl handedOn(const QUrl& url);

    // A reference as the preview's document (at "about:blank") resolves it: a
    // jump within the document ("#top") becomes "about:blank#top"; anything
    // else stays as written.
    static QUrl resolvedInDocument(const QUrl& url);
};
