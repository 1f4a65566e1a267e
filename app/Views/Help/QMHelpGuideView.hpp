#pragma once

// The help window's content: a search field over the list of articles on the
// left, the chosen article on the right. It starts with no article chosen and
// an empty search.

#include "Models/Help/QMHelpGuide.hpp"

#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QStackedWidget;
class QTextBrowser;

class QMHelpGuideView : public QWidget {
    Q_OBJECT
public:
    explicit QMHelpGuideView(QWidget* parent = nullptr);
    explicit QMHelpGuideView(QMHelpGuide guide, QWidget* parent = nullptr);

    // Shows the article with this id (clearing a search that hides it).
    void selectArticle(const QString& id);

    // How links inside articles are opened (the desktop's browser by default).
    void setURLOpener(std::function<void(const QUrl&)> opener) { openURL_ = std::move(opener); }

private:
    void applySearch();
    void showSelected();

    QMHelpGuide guide_;
    std::function<void(const QUrl&)> openURL_;
    QLineEdit* search_ = nullptr;
    QListWidget* list_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QTextBrowser* article_ = nullptr;
};
