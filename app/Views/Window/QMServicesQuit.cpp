/*
 * Waits for the services to stop once a quit has begun, and shows a small window when a database
 * engine's save holds that wait up. run() starts the stop, then looks again about every 50 ms:
 * time with no engine saving counts towards the stop limit, while time with one saving leads to
 * the window instead. The window has three pages, for saving, warning and a closing note, and its
 * buttons just switch pages or set a flag. run() reads that flag between rounds of events, so a
 * click takes effect there and not in the handler.
 */
#include "Views/Window/QMServicesQuit.hpp"

#include "Services/Databases/Engines/QMEngineProcesses.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    auto* made = new QPushButton(text, parent);
    made->setObjectName(QString::fromLatin1(name));
    made->setAutoDefault(false);
    return made;
}

QLabel* wrapped(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    // Fixed to plain text so that Qt doesn't guess from the content whether to treat it as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The pages are reached by index, in the order they are added here: 0 saving, 1 warning, 2 the
// closing note. The click handlers below and showLeft() rely on these numbers, so a page inserted
// earlier would shift them.
QMSavingOnQuitWindow::QMSavingOnQuitWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("savingOnQuit"));
    setWindowTitle(QStringLiteral("Quillmere"));
    setMinimumWidth(380);
    pages_ = new QStackedWidget(this);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(pages_);

    auto* saving = new QWidget(pages_);
    auto* savingLayout = new QVBoxLayout(saving);
    savingText_ = wrapped("savingText", saving);
    savingLayout->addWidget(savingText_);
    auto* progress = new QProgressBar(saving);
    // An empty range makes the bar show a busy animation, as no measure of the save's progress
    // reaches this window.
    progress->setRange(0, 0);
    savingLayout->addWidget(progress);
    auto* savingButtons = new QHBoxLayout;
    savingButtons->addStretch();
    auto* quitAnyway = button(QStringLiteral("Quit Anyway\u2026"), "quitAnyway", saving);
    savingButtons->addWidget(quitAnyway);
    savingLayout->addLayout(savingButtons);
    pages_->addWidget(saving);

    auto* warning = new QWidget(pages_);
    auto* warningLayout = new QVBoxLayout(warning);
    warningText_ = wrapped("warningText", warning);
    warningLayout->addWidget(warningText_);
    auto* warningButtons = new QHBoxLayout;
    warningButtons->addStretch();
    auto* keepWaiting = button(QStringLiteral("Keep Waiting"), "keepWaiting", warning);
    auto* confirm = button(QStringLiteral("Quit Anyway"), "confirmQuitAnyway", warning);
    warningButtons->addWidget(confirm);
    warningButtons->addWidget(keepWaiting);
    keepWaiting->setDefault(true);
    warningLayout->addLayout(warningButtons);
    pages_->addWidget(warning);

    auto* left = new QWidget(pages_);
    auto* leftLayout = new QVBoxLayout(left);
    leftText_ = wrapped("leftText", left);
    leftLayout->addWidget(leftText_);
    auto* leftButtons = new QHBoxLayout;
    leftButtons->addStretch();
    auto* quitLeaving = button(QStringLiteral("Quit"), "quitLeavingSaving", left);
    quitLeaving->setDefault(true);
    leftButtons->addWidget(quitLeaving);
    leftLayout->addLayout(leftButtons);
    pages_->addWidget(left);

    connect(quitLeaving, &QPushButton::clicked, this, [this] { quitAnyway_ = true; });
    // The first "Quit Anyway…" just turns to the warning; the flag that run() reads is set by the
    // button on that page.
    connect(quitAnyway, &QPushButton::clicked, this, [this] { pages_->setCurrentIndex(1); });
    connect(keepWaiting, &QPushButton::clicked, this, [this] { pages_->setCurrentIndex(0); });
    connect(confirm, &QPushButton::clicked, this, [this] { quitAnyway_ = true; });
}

QString QMSavingOnQuitWindow::engineNames(const std::vector<QMDatabaseType>& engines) {
    QString names;
    for (std::size_t i = 0; i < engines.size(); ++i) {
        // The separator goes before each name but the first. With three engines, i = 1 gives ", "
        // (2 is not 3) and i = 2 gives " and " (3 is 3), so no comma stands before the "and".
        if (i > 0) names += i + 1 == engines.size() ? QStringLiteral(" and ") : QStringLiteral(", ");
        const auto name = qm::displayName(engines[i]);
        // The length is passed along, so the name need not end in a null character.
        names += QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    }
    return names;
}

void QMSavingOnQuitWindow::showEngines(const std::vector<QMDatabaseType>& engines) {
    // run() calls this on every round while an engine saves past the delay. Leaving early when
    // nothing changed keeps the window from being raised some twenty times a second; the
    // visibility test lets a window hidden meanwhile come back for the same engines.
    if (engines == engines_ && isVisible()) return;
    engines_ = engines;
    const auto names = engineNames(engines);
    const bool one = engines.size() == 1;
    // One arg() call fills all the places at once, so a name is never searched for further place
    // markers. For Redis alone this reads "Redis is saving its data before it stops. Quillmere
    // quits when it has finished."
    savingText_->setText(QStringLiteral("%1 %2 saving %3 data before %4. Quillmere quits when %5 finished.")
                             .arg(names, one ? QStringLiteral("is") : QStringLiteral("are"),
                                  one ? QStringLiteral("its") : QStringLiteral("their"),
                                  one ? QStringLiteral("it stops") : QStringLiteral("they stop"),
                                  one ? QStringLiteral("it has") : QStringLiteral("they have")));
    warningText_->setText(QStringLiteral("If you quit now, %1 %2 saving on %3 own. Don\u2019t shut down or log out "
                                         "until %4, or the data %5 saving may be lost.")
                              .arg(names, one ? QStringLiteral("finishes") : QStringLiteral("finish"),
                                   one ? QStringLiteral("its") : QStringLiteral("their"),
                                   one ? QStringLiteral("it has") : QStringLiteral("they have"),
                                   one ? QStringLiteral("it is") : QStringLiteral("they are")));
    if (!isVisible()) {
        // The size must be settled before placing, since placeCentred() computes the corner from
        // size(). Placing happens just when the window comes up, so one the user has moved stays
        // where it is while the list changes.
        adjustSize();
        placeCentred();
        show();
    }
    raise();
}

// Builds one paragraph for each list that has engines and puts a blank line between them when both
// do. With both lists empty the note would be blank, so run() calls this just when at least one
// has an entry.
void QMSavingOnQuitWindow::showLeft(const std::vector<QMDatabaseType>& engines,
                                    const std::vector<QMDatabaseType>& unsaved) {
    const auto names = engineNames(engines);
    const bool one = engines.size() == 1;
    QString text;
    if (!engines.empty())
        text = QStringLiteral("%1 %2 still saving %3 data, and Quillmere has waited as long as it waits for "
                                      "that: it quits now and leaves %4 to finish on %3 own. Don\u2019t shut down or "
                                      "log out until %5, or the data %6 saving may be lost.")
                           .arg(names, one ? QStringLiteral("is") : QStringLiteral("are"),
                                one ? QStringLiteral("its") : QStringLiteral("their"),
                                one ? QStringLiteral("it") : QStringLiteral("them"),
                                one ? QStringLiteral("it has") : QStringLiteral("they have"),
                                one ? QStringLiteral("it is") : QStringLiteral("they are"));
    if (!unsaved.empty()) {
        const auto which = engineNames(unsaved);
        const bool single = unsaved.size() == 1;
        if (!text.isEmpty()) text += QStringLiteral("\n\n");
        text += QStringLiteral("%1 couldn\u2019t save %2 data (%3 disk may be full), so %4 running with it in memory "
                               "after Quillmere quits. Free some space, then open Quillmere and stop %5: until then, "
                               "shutting down or logging out loses what was written to %5 since %2 last save.")
                    .arg(which, single ? QStringLiteral("its") : QStringLiteral("their"),
                         single ? QStringLiteral("its") : QStringLiteral("their"),
                         single ? QStringLiteral("it keeps") : QStringLiteral("they keep"),
                         single ? QStringLiteral("it") : QStringLiteral("them"));
    }
    leftText_->setText(text);
    // A click on the warning page may have set the flag in the same round in which the services
    // finished. Without this reset, the note would count as read as soon as it was shown.
    quitAnyway_ = false;
    pages_->setCurrentIndex(2);
    if (!isVisible()) show();
    raise();
}

void QMSavingOnQuitWindow::placeCentred() {
    // Over the program's main window (the widest window shown), else the
    // middle of the screen: never where the window manager puts a window
    // of no parent, a corner.
    QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
    // Windows are compared by area, not by width: 1200 × 800 (960,000) wins over 1500 × 500
    // (750,000). Hidden windows and this one are passed over.
    if (!over)
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget != this && widget->isVisible() && widget->isWindow() &&
                (!over || widget->width() * widget->height() > over->width() * over->height()))
                over = widget;
    QRect area;
    if (over) {
        area = over->frameGeometry();
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    } else {
        return;
    }
    // Centres by moving a rectangle of the window's size. In an area of 1000 × 800 at the origin,
    // a window of 400 × 200 gets its corner at (300, 300).
    QRect placed(QPoint(), size());
    placed.moveCenter(area.center());
    move(placed.topLeft());
}

// Must run on the GUI thread, as it creates a window and handles events. The stop limit bounds
// just the time without a save, so while engines keep saving the loop goes on until they finish,
// the services stop or the user confirms quitting.
QMServicesQuit::Outcome QMServicesQuit::run(const std::function<void(std::function<void()> stopped)>& start,
                                            Limits limits) {
    const auto saving = savingEngines ? savingEngines : [] { return QMEngineProcesses::stopping(); };
    const auto leftNow = leftEngines ? leftEngines : [] { return QMEngineProcesses::leftToFinish(); };
    const auto unsavedNow = unsavedEngines ? unsavedEngines : [] { return QMEngineProcesses::unableToSave(); };
    // Shared with the callback, because run() can return over time or at the user's wish while the
    // services are still stopping; a late call then still has a flag to write to. It is atomic as
    // that call may come from another thread.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    start([finished] { finished->store(true); });
    // Taken when `start` reports the end before it returns and no engine needs a note: no window
    // is disabled and no events are run.
    if (finished->load() && leftNow().empty() && unsavedNow().empty()) return Outcome::stopped;
    // The program is quitting: its windows take no more input.
    for (auto* widget : QApplication::topLevelWidgets()) widget->setEnabled(false);

    // Wakes the loop below to look again; the services' end is seen within it.
    QTimer tick;
    // WaitForMoreEvents sleeps until an event comes, and setting the flag from another thread is
    // not one. The tick bounds that sleep, for this loop and for the note's loop further down.
    tick.start(std::chrono::milliseconds(50));
    QElapsedTimer clock;
    clock.start();
    std::chrono::milliseconds waited{0};
    // Negative means that no engine is saving at present.
    std::chrono::milliseconds savingSince{-1};
    auto last = std::chrono::milliseconds(clock.elapsed());
    std::unique_ptr<QMSavingOnQuitWindow> window;
    std::vector<QMDatabaseType> told;
    auto outcome = Outcome::stopped;
    while (!finished->load()) {
        // Its own loop: QCoreApplication::exit (a second quit) does not end it.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // The stop may have been reported while events were handled; leaving here keeps a finished
        // stop from being judged over time.
        if (finished->load()) break;
        const auto now = std::chrono::milliseconds(clock.elapsed());
        // `last` moves on in every round, but the step is added to `waited` just when no engine
        // saves. After 2 s of plain waiting and a 30 s save, about 3 s of the default 5 s are
        // still left.
        const auto step = now - last;
        last = now;
        const auto engines = saving();
        if (engines.empty()) {
            // A pause in saving starts the delay anew, so short saves with gaps between them don't
            // add up to bring the window out.
            savingSince = std::chrono::milliseconds(-1);
            // Called in every round, not just when the answer changes, so the receiver must accept
            // repeats.
            if (holdQuit) holdQuit(false);
            if (window) window->hide();
            waited += step;
            if (waited >= limits.stop) {
                outcome = Outcome::overTime;
                break;
            }
            continue;
        }
        if (holdQuit) holdQuit(true);
        // `told` lasts for the whole wait. If one round finds Redis and the next Redis and MySQL,
        // the second reports MySQL alone; an engine that pauses and saves again isn't reported
        // twice.
        std::vector<QMDatabaseType> fresh;
        for (const auto engine : engines)
            if (std::find(told.begin(), told.end(), engine) == told.end()) fresh.push_back(engine);
        if (!fresh.empty()) {
            told.insert(told.end(), fresh.begin(), fresh.end());
            if (onSaving) onSaving(fresh);
        }
        if (savingSince.count() < 0) savingSince = now;
        // With the default delay, a save first seen at 1,200 ms brings the window out from 2,200
        // ms on.
        if (now - savingSince >= limits.showAfter) {
            if (!window) window = std::make_unique<QMSavingOnQuitWindow>();
            window->showEngines(engines);
        }
        if (window && window->quitAnyway()) {
            outcome = Outcome::leftSaving;
            break;
        }
    }
    // Each way out of the loop passes here, so the hold is released even when the user left during
    // a save.
    if (holdQuit) holdQuit(false);
    // Over time or quit by the user: the closing note is skipped, and the caller gets the outcome
    // at once.
    if (outcome != Outcome::stopped) return outcome;
    // Stopped, but an engine still saves on its own: the user is told so,
    // until they have read it or the engine has finished.
    // So is one that couldn't save and runs on with its data in memory.
    auto left = leftNow();
    auto unsaved = unsavedNow();
    if (left.empty() && unsaved.empty()) return outcome;
    // Created after the other windows were disabled, so this one still takes clicks.
    if (!window) window = std::make_unique<QMSavingOnQuitWindow>();
    window->showLeft(left, unsaved);
    const auto noteShown = std::chrono::milliseconds(clock.elapsed());
    // The note ends when both lists have emptied, on a click, or after `leftNote`. The lists are
    // read anew in each round, but the text stays as first shown.
    while ((!left.empty() || !unsaved.empty()) && !window->quitAnyway() &&
           std::chrono::milliseconds(clock.elapsed()) - noteShown < limits.leftNote) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        left = leftNow();
        unsaved = unsavedNow();
    }
    // Judged by the engines still saving: one that merely couldn't save has refused its stop and
    // leaves the outcome at `stopped`.
    return left.empty() ? Outcome::stopped : Outcome::leftSaving;
}
