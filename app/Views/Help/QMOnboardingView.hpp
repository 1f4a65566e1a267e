#pragma once

// The welcome sheet: a short tour of what Quillmere does, the choice "Don't
// show this again" (off at start) and "Get Started", which emits dismissed()
// with that choice and closes the sheet. It cannot be dismissed any other
// way: Escape and the window's close button do nothing.

#include <QDialog>

class QCheckBox;

class QMOnboardingView : public QDialog {
    Q_OBJECT
public:
    explicit QMOnboardingView(QWidget* parent = nullptr);

    void reject() override;

signals:
    void dismissed(bool dontShowAgain);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QCheckBox* dontShowAgain_ = nullptr;
    bool finishing_ = false;
};
