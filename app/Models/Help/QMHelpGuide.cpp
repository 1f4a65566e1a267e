/*
 * Loads each topic's Markdown into an article once, at construction, and searches those articles
 * in memory. The search answers positions in the article list, so they hold for the guide that
 * gave them.
 */
#include "Models/Help/QMHelpGuide.hpp"

#include <QRegularExpression>

const std::vector<QMHelpGuide::Topic>& QMHelpGuide::topics() {
    static const std::vector<Topic> all{
        {"projects-and-servers", "Projects and Servers"},
        {"domains-and-https", ".test Domains and HTTPS"},
        {"databases-and-backups", "Databases and Backups"},
        {"mail", "Catching Mail"},
        {"publishing-and-sharing", "Publishing and Sharing"},
        {"migration-and-uninstall", "Migration and Uninstall"},
    };
    return all;
}

QMHelpGuide::QMHelpGuide() {
    for (const Topic& topic : topics()) {
        QMHelpArticle article;
        article.id = QString::fromUtf8(topic.id);
        article.title = QString::fromUtf8(topic.title);
        // A resource that cannot be read still gives one paragraph with a notice, so every topic
        // keeps its place in the list.
        article.blocks = QMMarkdown::blocks(QStringLiteral("Help/") + article.id);
        article.plainText = QMMarkdown::plainText(article.blocks);
        articles_.push_back(std::move(article));
    }
}

QMHelpGuide::QMHelpGuide(std::vector<QMHelpArticle> articles) : articles_(std::move(articles)) {}

std::vector<std::size_t> QMHelpGuide::search(const QString& query) const {
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    const QStringList words = query.split(spaces, Qt::SkipEmptyParts);
    std::vector<std::size_t> inTitle, inText;
    for (std::size_t i = 0; i < articles_.size(); ++i) {
        const QMHelpArticle& article = articles_[i];
        // A blank query has no words, so both flags stay true and every article lands in the title
        // group.
        bool titleHasAll = true, hasAll = true;
        for (const QString& word : words) {
            const bool title = article.title.contains(word, Qt::CaseInsensitive);
            // For "catching smtp", a title with only "Catching" clears this flag, and the
            // article's text must then hold "smtp".
            titleHasAll = titleHasAll && title;
            if (!title && !article.plainText.contains(word, Qt::CaseInsensitive)) {
                hasAll = false;
                break;
            }
        }
        if (!hasAll) continue;
        (titleHasAll ? inTitle : inText).push_back(i);
    }
    inTitle.insert(inTitle.end(), inText.begin(), inText.end());
    return inTitle;
}
