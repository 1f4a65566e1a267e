#pragma once

// The help articles and their search: one short article per feature, kept as
// Markdown resources ("Help/<id>"), listed in a fixed order.

#include "Models/Help/QMMarkdown.hpp"

#include <QString>

#include <vector>

struct QMHelpArticle {
    QString id;
    QString title;
    std::vector<QMMarkdown::Block> blocks;
    QString plainText;  // the article without marks, for searching
};

class QMHelpGuide {
public:
    // The articles shipped with the application.
    QMHelpGuide();
    explicit QMHelpGuide(std::vector<QMHelpArticle> articles);

    const std::vector<QMHelpArticle>& articles() const { return articles_; }

    // Indexes of the articles matching the query. A blank query lists every
    // article in order. Otherwise every word of the query must occur in the
    // title or the text (ignoring case); articles whose title holds every
    // word come first, each group in the articles' order.
    std::vector<std::size_t> search(const QString& query) const;

    // The article's id and title pairs, in order.
    struct Topic {
        const char* id;
        const char* title;
    };
    static const std::vector<Topic>& topics();

private:
    std::vector<QMHelpArticle> articles_;
};
