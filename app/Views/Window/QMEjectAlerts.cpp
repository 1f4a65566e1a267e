/*
 * Builds the pair of callbacks through which the eject guard puts up and withdraws a message box.
 * Both share one heap-allocated record of the current box and its answer function, which lives as
 * long as either callback does. present fills the record and opens the box without blocking; a
 * pressed button, the box's destruction or dismiss then delivers the answer, and the first of them
 * counts.
 */
#include "Views/Window/QMEjectAlerts.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <memory>

QMEjectGuard::Presenter QMEjectAlerts::presenter(QWidget* parent) {
    // The box on screen and its answer; one at a time, as the guard asks one
    // at a time.
    struct Shown {
        QPointer<QMessageBox> box;
        std::function<void(int)> answer;
    };
    auto shown = std::make_shared<Shown>();
    QMEjectGuard::Presenter presenter;
    presenter.present = [shown, parent = QPointer<QWidget>(parent)](const QMEjectGuard::Alert& alert,
                                                                    std::function<void(int)> done) {
        auto* box = new QMessageBox(parent);
        box->setObjectName(QStringLiteral("ejectAlert"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->setIcon(alert.style == QMEjectGuard::Alert::Style::warning ? QMessageBox::Warning
                                                                        : QMessageBox::Information);
        // The texts name volumes and projects.
        box->setText(qm::outside::rich(alert.message));
        box->setInformativeText(qm::outside::rich(alert.informativeText));
        std::vector<QAbstractButton*> buttons;
        for (const auto& title : alert.buttons)
            buttons.push_back(box->addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
        if (!buttons.empty()) box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
        auto answered = std::make_shared<bool>(false);
        // A pressed button is followed by the box's destruction, which answers as well: for the
        // second of two buttons done(1) runs, and the later -1 is dropped.
        auto answer = [answered, done](int index) {
            if (*answered) return;
            *answered = true;
            done(index);
        };
        QObject::connect(box, &QMessageBox::buttonClicked, box, [buttons, answer](QAbstractButton* button) {
            for (std::size_t i = 0; i < buttons.size(); ++i)
                if (buttons[i] == button) return answer(static_cast<int>(i));
            answer(-1);
        });
        // Covers a box that goes without a button, for example together with its parent window.
        QObject::connect(box, &QObject::destroyed, [answer] { answer(-1); });
        shown->box = box;
        shown->answer = answer;
        box->open();
    };
    // A box without an escape button refuses to close; it is answered and
    // taken away instead.
    presenter.dismiss = [shown] {
        // The pointer empties itself once the box is deleted, so a late dismissal does nothing.
        if (!shown->box) return;
        shown->answer(-1);
        shown->box->hide();
        shown->box->deleteLater();
    };
    return presenter;
}
