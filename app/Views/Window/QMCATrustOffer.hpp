#pragma once

// The offer to trust Quillmere's local certificate authority, made once an
// HTTPS domain was added while browsers don't trust it: while the application
// state's request is set the window asks; "Trust" starts the trust (which asks
// for the administrator's password for the system bundle), "Not Now" leaves
// it. Closing the question either way clears the request. A trust that falls
// short says why in a warning.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>

class QWidget;
class QMAppViewModel;

class QMCATrustOffer : public QObject {
    Q_OBJECT

public:
    QMCATrustOffer(QWidget* window, QMAppViewModel& appVM);

    static QString title();
    static QString message();

    // The question while the request is set; none otherwise.
    QMessageBox* dialog() const { return dialog_.data(); }
    QPushButton* trustButton() const { return trust_.data(); }
    QPushButton* notNowButton() const { return notNow_.data(); }
    // The warning of a trust that fell short; none when there is none.
    QMessageBox* failureAlert() const { return failure_.data(); }

private:
    void follow();
    void trust();
    void showFailure(const QString& text);

    QPointer<QWidget> window_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMessageBox> dialog_;
    QPointer<QPushButton> trust_;
    QPointer<QPushButton> notNow_;
    QPointer<QMessageBox> failure_;
};
