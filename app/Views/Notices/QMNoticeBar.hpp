#pragma once

// The strip above the main window's content that shows one notice at a time:
// its icon and title (or the progress label of a running sweep), a line of
// detail, its action button, a pager when there are several notices, and a
// dismiss button where dismissal is allowed. Hidden while there is no notice.
// It is given the folded, ordered list; a change of the list's ids brings it
// back to the first page.

#include "Models/Notices/QMNotice.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QToolButton;
class QPushButton;

class QMNoticeBar : public QWidget {
    Q_OBJECT
public:
    explicit QMNoticeBar(QWidget* parent = nullptr);

    // Given by the owner.
    void setNotices(std::vector<QMNotice> notices);
    const std::vector<QMNotice>& notices() const { return notices_; }
    std::function<void(const QMNotice&)> onDismiss;
    // From the window: open the Settings window, open the release notes.
    std::function<void()> openSettings;
    std::function<void()> openWhatsNew;

    int index() const { return index_; }
    std::optional<QMNotice> current() const;
    // Runs the action, then opens what it names.
    void perform(const QMNotice::Action& action);

    static QString dismissHelp(QMNotice::Level level);
    static QColor tint(QMNotice::Level level, const QPalette& palette);
    static QColor background(QMNotice::Level level, bool dark, const QPalette& palette);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void setIndex(int index);
    bool isDark() const;

    std::vector<QMNotice> notices_;
    int index_ = 0;
    QHBoxLayout* row_ = nullptr;
};
