/*
 * Shows a searchable list of help articles beside a pane that holds either the chosen article or a
 * placeholder. Typing runs applySearch, which refills the list; that and a change of selection
 * both end in showSelected, which picks the page of the pane. List items carry just a title and an
 * article id, and the id is looked up in guide_ when the article is shown. The constructor makes
 * the widgets before it connects the signals and runs the first search, since applySearch uses the
 * search field, the list, the placeholder and the pane.
 */
#include "Views/Help/QMHelpGuideView.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Views/Help/QMHelpStyle.hpp"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>

QMHelpGuideView::QMHelpGuideView(QWidget* parent) : QMHelpGuideView(QMHelpGuide(), parent) {}

QMHelpGuideView::QMHelpGuideView(QMHelpGuide guide, QWidget* parent)
    : QWidget(parent), guide_(std::move(guide)), openURL_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
    setObjectName(QStringLiteral("help"));
    setWindowTitle(QStringLiteral("Quillmere Help"));

    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("helpSearch"));
    search_->setPlaceholderText(QStringLiteral("Search Help"));
    search_->setClearButtonEnabled(true);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("helpArticles"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setWordWrap(true);
    list_->setSpacing(2);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* sidebar = new QWidget(this);
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(8, 8, 0, 8);
    sidebarLayout->addWidget(search_);
    sidebarLayout->addWidget(list_, 1);

    // It quotes what was typed into the search field.
    placeholder_ = qm::outside::label(this);
    placeholder_->setObjectName(QStringLiteral("helpPlaceholder"));
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setWordWrap(true);
    QMHelpStyle::dim(placeholder_);

    article_ = new QTextBrowser(this);
    article_->setObjectName(QStringLiteral("helpArticle"));
    article_->setOpenLinks(false);
    article_->setFrameShape(QFrame::NoFrame);
    article_->document()->setDocumentMargin(16);
    connect(article_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (openURL_) openURL_(url);
    });

    detail_ = new QStackedWidget(this);
    detail_->addWidget(placeholder_);
    detail_->addWidget(article_);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(sidebar);
    splitter->addWidget(detail_);
    // With a stretch of 0 the sidebar keeps its width, and the article pane takes what a wider
    // window adds.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(false);
    sidebar->setMinimumWidth(220);
    splitter->setSizes({240, 520});

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    connect(search_, &QLineEdit::textChanged, this, &QMHelpGuideView::applySearch);
    connect(list_, &QListWidget::itemSelectionChanged, this, &QMHelpGuideView::showSelected);
    // Called by hand once, because a field that starts empty emits no textChanged and the list
    // would stay unfilled.
    applySearch();
    resize(780, 540);
}

void QMHelpGuideView::selectArticle(const QString& id) {
    auto findItem = [this, &id]() -> QListWidgetItem* {
        for (int row = 0; row < list_->count(); ++row)
            if (list_->item(row)->data(Qt::UserRole).toString() == id) return list_->item(row);
        return nullptr;
    };
    QListWidgetItem* item = findItem();
    if (!item && !search_->text().isEmpty()) {
        // clear() emits textChanged, which runs applySearch before it returns, so the second
        // lookup already sees the refilled list. An id that no article has leaves the list without
        // a new selection, but the search text is gone by then.
        search_->clear();
        item = findItem();
    }
    if (item) list_->setCurrentItem(item);
}

void QMHelpGuideView::applySearch() {
    // The chosen id is read before clear() deletes the items. A list can have a current row that
    // isn't selected, so both are checked; otherwise a refill could select an article nobody
    // chose.
    const QString selected = list_->currentItem() && list_->currentItem()->isSelected()
                                 ? list_->currentItem()->data(Qt::UserRole).toString()
                                 : QString();
    // Keeps itemSelectionChanged quiet while the list is emptied and refilled, so showSelected
    // doesn't run on a half-built list. The direct call at the end runs it once instead.
    const QSignalBlocker blocker(list_);
    list_->clear();
    for (std::size_t index : guide_.search(search_->text())) {
        const QMHelpArticle& article = guide_.articles()[index];
        auto* item = new QListWidgetItem(article.title, list_);
        item->setData(Qt::UserRole, article.id);
        if (article.id == selected) item->setSelected(true), list_->setCurrentItem(item);
    }
    placeholder_->setText(list_->count() == 0 ? QStringLiteral("No articles match “%1”.").arg(search_->text().trimmed())
                                              : QStringLiteral("Choose a topic on the left to read about it."));
    showSelected();
}

void QMHelpGuideView::showSelected() {
    const auto items = list_->selectedItems();
    // This is the case at the start, and also when a search drops the chosen article from the
    // list.
    if (items.isEmpty()) {
        detail_->setCurrentWidget(placeholder_);
        return;
    }
    const QString id = items.first()->data(Qt::UserRole).toString();
    for (const QMHelpArticle& article : guide_.articles()) {
        if (article.id != id) continue;
        article_->setHtml(QMMarkdown::html(article.blocks));
        detail_->setCurrentWidget(article_);
        return;
    }
}
