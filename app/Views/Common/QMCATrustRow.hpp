#pragma once

// Whether Quillmere's local certificate authority is trusted, with "Trust…"
// while it is not (or only by the browsers), a spinner while trusting runs,
// and why the last "Trust…" fell short, in words. It shows the application
// state and hands the action to it; it reads the trust afresh when shown.

#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QMAppViewModel;
class QMFilledDot;

class QMCATrustRow : public QWidget {
    Q_OBJECT
public:
    explicit QMCATrustRow(QMAppViewModel& appVM, QWidget* parent = nullptr);

    // "Trusted", "Trusted by browsers only" or "Not trusted".
    static QString statusText(bool browsers, bool systemWide);

    // The parts, for the views that place them.
    QLabel* failureLabel() const { return failure_; }
    // Where the prompt is while it may wait in the terminal; like the failure,
    // a host may lay it out below its row.
    QLabel* promptHintLabel() const { return promptHint_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    QLabel* promptHint_ = nullptr;
    QPointer<QMAppViewModel> appVM_;
    QMFilledDot* dot_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* trust_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* failure_ = nullptr;
};
