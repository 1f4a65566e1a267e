#pragma once

// The mailbox: whether the mail catcher listens and on which port, a
// searchable list of the caught messages beside the selected one, and
// deleting one message or clearing the whole inbox. It works only through
// the mail model; the selected message is fetched whole from it and shown by
// one message view that the page keeps for every selection.

#include "Core/Async.hpp"
#include "Core/QMPreferenceStore.hpp"
#include "Core/QMUUID.hpp"
#include "Services/Mail/QMMailLinkDecider.hpp"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPushButton;
class QStackedWidget;
class QMMailDetailView;
class QMMailListModel;
class QMMailViewModel;
class QMStatusDot;

class QMMailboxView : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* listWidthKey = "qm.mailListWidth";
    static constexpr double defaultListWidth = 300;

    // `settings` keeps the width of the message list; `linkDecider` decides
    // what the preview does with links (by default web and mail links open
    // on the desktop).
    QMMailboxView(QMMailViewModel* mail, QMPreferenceStore& settings, QMMailLinkDecider linkDecider = {},
                  QWidget* parent = nullptr);
    ~QMMailboxView() override;

    // Where attachments are written (the application's kit thread).
    void setFileExecutor(qm::Executor executor);

    // The stored width, or the default.
    double listWidth() const;
    // Stores a width, held within the limits of a page `available` wide.
    void dragListWidth(double base, double translation, double available);

    // The widest the list may be in a page `available` wide: at most 480, at
    // least 220, leaving 320 to the message while the page allows.
    static double listWidthCeiling(double available);
    static double resolvedListWidth(double listWidth, double available);
    // "1 message", "2 messages", "0 messages".
    static QString countText(std::size_t count);

    // The list's context menu for a row ("Delete").
    QMenu* contextMenu(int row);

    QListView* list() const { return list_; }
    QMMailListModel* listModel() const { return model_; }
    // The message view, once a message was shown.
    QMMailDetailView* detail() const { return detail_; }

private:
    void refreshHeader();
    void refreshPages();
    void followSelection();
    void selectListedRow();
    void showContextMenu(const QPoint& position);
    void layoutSplit();

    QPointer<QMMailViewModel> mail_;
    QMPreferenceStore& settings_;
    QMMailLinkDecider decider_;
    std::optional<qm::Executor> files_;

    QLabel* badgeText_ = nullptr;
    QWidget* badge_ = nullptr;
    QMStatusDot* dot_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* clearAll_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyDescription_ = nullptr;
    QWidget* split_ = nullptr;
    QListView* list_ = nullptr;
    QWidget* divider_ = nullptr;
    QWidget* handle_ = nullptr;
    QStackedWidget* detailArea_ = nullptr;
    QWidget* noSelection_ = nullptr;
    QWidget* loading_ = nullptr;
    QMMailDetailView* detail_ = nullptr;
    QMMailListModel* model_ = nullptr;

    std::optional<QMUUID> shownID_;
    std::optional<double> dragBaseWidth_;
    bool selecting_ = false;
};
