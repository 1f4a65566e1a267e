#pragma once

// The welcome sheet: a short tour of what Quillmere does, the choice "Don't
// show this again" (off at start) and "Get Started", which emits dismissed()
// with that choice and closes the sheet; Escape does the same. The window's
// close button does nothing.

#include <QDialog>

class QCheckBox;

class QMOnboardingView : public QDialog {
    Q_OBJECT
public:
    explicit QMOnboardingView(QWidget* parent = nullptr);

    void reject() override;

Q_SIGNALS:
    void dismissed(bool dontShowAgain);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void getStarted();

    QCheckBox* dontShowAgain_ = nullptr;
    bool finishing_ = false;
};
