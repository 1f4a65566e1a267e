/*
 * Builds the Help menu from four callbacks, each of which may be empty. makeMenu copies them into
 * the menu's actions, so they have to be set before the call: a later change to the struct doesn't
 * reach a menu already made.
 */
#include "Views/Help/QMHelpCommands.hpp"

#include "Models/Help/QMWebsite.hpp"

#include <QAction>
#include <QMenu>

QMenu* QMHelpCommands::makeMenu(QWidget* parent) const {
    auto* menu = new QMenu(QStringLiteral("&Help"), parent);
    menu->setObjectName(QStringLiteral("helpMenu"));

    // Adds one item whose enabled state follows its handler. The menu is the connection's context,
    // so the connection ends with the menu. The action is returned so that a shortcut can be set
    // on it.
    auto add = [menu](const QString& text, const QString& name, std::function<void()> handler) {
        QAction* action = menu->addAction(text);
        action->setObjectName(name);
        action->setEnabled(bool(handler));
        if (handler) QObject::connect(action, &QAction::triggered, menu, [handler] { handler(); });
        return action;
    };
    // An empty openWindow has to give an empty handler. A lambda wrapped around it would test
    // true, so the item would be enabled and a click would throw std::bad_function_call.
    auto opening = [this](const QString& id) -> std::function<void()> {
        if (!openWindow) return {};
        return [open = openWindow, id] { open(id); };
    };
    auto browsing = [this](const QUrl& url) -> std::function<void()> {
        if (!openURL) return {};
        return [open = openURL, url] { open(url); };
    };

    add(QStringLiteral("Quillmere Help"), QStringLiteral("helpGuide"), opening(QStringLiteral("help")))
        ->setShortcut(QKeySequence::HelpContents);
    add(QStringLiteral("Welcome to Quillmere"), QStringLiteral("helpWelcome"), showWelcome);
    add(QStringLiteral("What’s New in Quillmere"), QStringLiteral("helpWhatsNew"), opening(QStringLiteral("whatsnew")));
    menu->addSeparator();
    add(QStringLiteral("Privacy Policy"), QStringLiteral("helpPrivacy"), browsing(QMWebsite::privacyURL()));
    add(QStringLiteral("Terms of Service"), QStringLiteral("helpTerms"), browsing(QMWebsite::termsURL()));
    menu->addSeparator();
    add(QStringLiteral("Check for Updates…"), QStringLiteral("helpCheckForUpdates"), checkForUpdates);
    menu->addSeparator();
    add(QStringLiteral("About Quillmere"), QStringLiteral("helpAbout"), opening(QStringLiteral("about")));
    return menu;
}
