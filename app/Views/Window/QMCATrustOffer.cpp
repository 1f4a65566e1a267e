/*
 * Turns one request of the application state into a window-modal question. follow() runs at
 * construction and on each change of the request, so a request already set is shown too; it opens
 * the box, or closes it when the request is withdrawn. The box's destruction clears the request,
 * while trust() starts a detached task that reports a failure through showFailure().
 */
#include "Views/Window/QMCATrustOffer.hpp"

#include "Services/Async/QMTask.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

QMCATrustOffer::QMCATrustOffer(QWidget* window, QMAppViewModel& appVM)
    : QObject(window), window_(window), appVM_(&appVM) {
    setObjectName(QStringLiteral("caTrustOffer"));
    connect(&appVM, &QMAppViewModel::caTrustOfferRequestChanged, this, &QMCATrustOffer::follow);
    follow();
}

QString QMCATrustOffer::title() { return QStringLiteral("Trust Quillmere\u2019s local certificate?"); }

QString QMCATrustOffer::message() {
    return QStringLiteral("Browsers accept the HTTPS addresses of your .test domains only once they trust Quillmere\u2019s "
                          "local certificate authority. Trusting adds it to your browsers\u2019 certificate store and, "
                          "after an administrator prompt, to the system\u2019s certificate bundle.");
}

void QMCATrustOffer::follow() {
    if (!appVM_) return;
    if (!appVM_->caTrustOfferRequest()) {
        if (dialog_) dialog_->close();
        return;
    }
    // The request may signal again while the question is up; a second box is not stacked on the
    // first.
    if (dialog_) return;
    auto* box = new QMessageBox(window_);
    box->setObjectName(QStringLiteral("caTrustOfferDialog"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(title());
    box->setText(title());
    box->setInformativeText(message());
    trust_ = box->addButton(QStringLiteral("Trust"), QMessageBox::AcceptRole);
    notNow_ = box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
    box->setDefaultButton(trust_);
    box->setEscapeButton(notNow_);
    dialog_ = box;
    connect(trust_, &QPushButton::clicked, this, &QMCATrustOffer::trust);
    // Any way the question closes clears the request.
    connect(box, &QObject::destroyed, this, [this] {
        dialog_ = nullptr;
        if (appVM_) appVM_->setCATrustOfferRequest(false);
    });
    box->open();
}

void QMCATrustOffer::trust() {
    if (!appVM_) return;
    // The trust runs on after the question has closed.
    auto work = [](QPointer<QMCATrustOffer> self, QPointer<QMAppViewModel> appVM) -> qm::async<void> {
        // The lambda captures nothing: a coroutine copies its parameters into its own frame,
        // whereas captures would be gone once this local lambda is destroyed.
        if (!appVM) co_return;
        co_await appVM->trustLocalCertificateAuthority();
        // Either object may have gone during the wait, so both pointers are tested again before
        // use.
        if (self && appVM && appVM->caTrustFailure())
            self->showFailure(QString::fromStdString(*appVM->caTrustFailure()));
    };
    QMTask::spawn(work(this, appVM_)).detach();
}

void QMCATrustOffer::showFailure(const QString& text) {
    // A newer failure replaces the warning still open, so the two are not shown together.
    if (failure_) failure_->close();
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Couldn\u2019t Trust the Certificate"), QString(),
                                  QMessageBox::Ok, window_);
    alert->setObjectName(QStringLiteral("caTrustFailed"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setText(QStringLiteral("Couldn\u2019t Trust the Certificate"));
    // The text may quote a program's output: shown as text, never markup.
    alert->setInformativeText(QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
                              QStringLiteral("</p>"));
    failure_ = alert;
    alert->open();
}
