// The quit's wait for the services run in this process: the time limit holds
// only while no engine saves; a save shows the saving window, which lets the
// user quit anyway only past its warning.

#include "Views/Window/QMServicesQuit.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;

QMSavingOnQuitWindow* savingWindow() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* window = dynamic_cast<QMSavingOnQuitWindow*>(widget); window && window->isVisible()) return window;
    return nullptr;
}

QString text(QWidget* window, const char* name) {
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

void click(QWidget* window, const char* name) {
    auto* button = window->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_TRUE(button) << name;
    ASSERT_TRUE(button->isVisible()) << name;
    button->click();
}

// Runs `step` every few milliseconds inside the quit's own loop until it
// answers true.
struct Driver {
    QTimer timer;
    explicit Driver(std::function<bool()> step) {
        QObject::connect(&timer, &QTimer::timeout, [this, step = std::move(step)] {
            if (step()) timer.stop();
        });
        timer.start(10);
    }
};

}  // namespace

// An engine saving past the limit holds the quit, the window says so, and
// the quit ends when the services have stopped.
TEST(QMServicesQuitUITests, ASaveHoldsTheQuitPastItsLimitUntilTheServicesStop) {
    std::function<void()> stopped;
    std::vector<bool> held;
    QMServicesQuit quit;
    quit.savingEngines = [] { return std::vector<QMDatabaseType>{QMDatabaseType::redis}; };
    quit.holdQuit = [&](bool hold) {
        if (held.empty() || held.back() != hold) held.push_back(hold);
    };
    std::vector<QMDatabaseType> told;
    quit.onSaving = [&](const std::vector<QMDatabaseType>& engines) { told = engines; };
    QString shown;
    // The window shows only well past the limit: the limit did not end the wait.
    Driver driver([&] {
        auto* window = savingWindow();
        if (!window || !stopped) return false;
        shown = text(window, "savingText");
        stopped();
        return true;
    });
    const auto outcome = quit.run([&](std::function<void()> done) { stopped = std::move(done); }, {50ms, 300ms});
    EXPECT_EQ(outcome, QMServicesQuit::Outcome::stopped);
    EXPECT_EQ(shown, QStringLiteral("Redis is saving its data before it stops. Quillmere quits when it has finished."));
    EXPECT_EQ(told, std::vector<QMDatabaseType>{QMDatabaseType::redis});
    EXPECT_EQ(held, (std::vector<bool>{true, false}));
}

// Engines whose saves begin one after another are each told as theirs begins,
// once: an engine stopped first (or found not to run) does not stand for
// the one that saves after it.
TEST(QMServicesQuitUITests, EachEngineWhoseSaveHoldsTheQuitIsToldAsItBegins) {
    using T = QMDatabaseType;
    const std::vector<std::vector<T>> turns{{T::postgresql}, {T::postgresql}, {}, {T::postgresql, T::redis},
                                            {T::redis}, {T::mysql, T::redis}};
    // The next turn comes once the quit has looked at this one.
    std::size_t turn = 0;
    bool looked = false;
    std::function<void()> stopped;
    QMServicesQuit quit;
    quit.savingEngines = [&] {
        looked = true;
        return turns[std::min(turn, turns.size() - 1)];
    };
    std::vector<std::vector<T>> told;
    quit.onSaving = [&](const std::vector<T>& engines) { told.push_back(engines); };
    Driver driver([&] {
        if (!stopped || !looked) return false;
        looked = false;
        if (++turn < turns.size()) return false;
        stopped();
        return true;
    });
    const auto outcome = quit.run([&](std::function<void()> done) { stopped = std::move(done); }, {60s, 60s});
    EXPECT_EQ(outcome, QMServicesQuit::Outcome::stopped);
    EXPECT_EQ(told, (std::vector<std::vector<T>>{{T::postgresql}, {T::redis}, {T::mysql}}));
}

// "Quit Anyway…" first warns; "Keep Waiting" goes back, and only the
// warning's own "Quit Anyway" ends the wait with the engines still saving.
TEST(QMServicesQuitUITests, QuittingAnywayTakesThePlainWarning) {
    QMServicesQuit quit;
    quit.savingEngines = [] { return std::vector<QMDatabaseType>{QMDatabaseType::postgresql, QMDatabaseType::redis}; };
    int step = 0;
    QString saving;
    QString warning;
    Driver driver([&] {
        auto* window = savingWindow();
        if (!window) return false;
        switch (step++) {
            case 0:
                saving = text(window, "savingText");
                click(window, "quitAnyway");
                return false;
            case 1:
                warning = text(window, "warningText");
                click(window, "keepWaiting");
                return false;
            case 2:
                EXPECT_TRUE(window->findChild<QPushButton*>(QStringLiteral("quitAnyway"))->isVisible());
                EXPECT_FALSE(window->quitAnyway());
                click(window, "quitAnyway");
                return false;
            default: click(window, "confirmQuitAnyway"); return true;
        }
    });
    const auto outcome = quit.run([](std::function<void()>) {}, {50ms, 0ms});
    EXPECT_EQ(outcome, QMServicesQuit::Outcome::leftSaving);
    EXPECT_EQ(saving, QStringLiteral("PostgreSQL and Redis are saving their data before they stop. Quillmere quits "
                                     "when they have finished."));
    EXPECT_EQ(warning, QStringLiteral("If you quit now, PostgreSQL and Redis finish saving on their own. Don\u2019t "
                                      "shut down or log out until they have, or the data they are saving may be lost."));
}

// An engine left to finish saving on its own (its stop gave up waiting) once
// the services have stopped: the window says so, and the quit ends when the
// user has read it, or as soon as the engine has finished.
TEST(QMServicesQuitUITests, AnEngineLeftSavingIsToldBeforeTheQuitEnds) {
    using T = QMDatabaseType;
    QMServicesQuit quit;
    quit.savingEngines = [] { return std::vector<T>{}; };
    std::vector<T> left{T::redis};
    quit.leftEngines = [&] { return left; };
    QString shown;
    {
        Driver driver([&] {
            auto* window = savingWindow();
            if (!window) return false;
            shown = text(window, "leftText");
            click(window, "quitLeavingSaving");
            return true;
        });
        EXPECT_EQ(quit.run([](std::function<void()> stopped) { stopped(); }, {50ms, 0ms}),
                  QMServicesQuit::Outcome::leftSaving);
    }
    EXPECT_EQ(shown, QStringLiteral("Redis is still saving its data, and Quillmere has waited as long as it waits for "
                                    "that: it quits now and leaves it to finish on its own. Don\u2019t shut down or "
                                    "log out until it has, or the data it is saving may be lost."));

    left = {T::postgresql, T::redis};
    {
        Driver driver([&] {
            auto* window = savingWindow();
            if (!window) return false;
            shown = text(window, "leftText");
            left.clear();
            return true;
        });
        EXPECT_EQ(quit.run([](std::function<void()> stopped) { stopped(); }, {50ms, 0ms}),
                  QMServicesQuit::Outcome::stopped);
    }
    EXPECT_EQ(shown, QStringLiteral("PostgreSQL and Redis are still saving their data, and Quillmere has waited as long "
                                    "as it waits for that: it quits now and leaves them to finish on their own. "
                                    "Don\u2019t shut down or log out until they have, or the data they are saving may "
                                    "be lost."));

    // Unread, the note ends the quit at its own limit: a logout is not held.
    left = {T::redis};
    EXPECT_EQ(quit.run([](std::function<void()> stopped) { stopped(); }, {50ms, 0ms, 100ms}),
              QMServicesQuit::Outcome::leftSaving);
}

// An engine that refused to stop because it couldn't save (a full disk) runs
// on with its data in memory only: the quit says so in the window before it
// ends, whether or not another engine was left saving.
TEST(QMServicesQuitUITests, AnEngineThatCouldntSaveIsToldBeforeTheQuitEnds) {
    using T = QMDatabaseType;
    QMServicesQuit quit;
    quit.savingEngines = [] { return std::vector<T>{}; };
    std::vector<T> left;
    quit.leftEngines = [&] { return left; };
    quit.unsavedEngines = [] { return std::vector<T>{T::redis}; };
    const QString unsaved = QStringLiteral(
        "Redis couldn\u2019t save its data (its disk may be full), so it keeps running with it in memory after "
        "Quillmere quits. Free some space, then open Quillmere and stop it: until then, shutting down or logging out "
        "loses what was written to it since its last save.");
    for (const bool alsoLeft : {false, true}) {
        left = alsoLeft ? std::vector<T>{T::postgresql} : std::vector<T>{};
        QString shown;
        {
            Driver driver([&] {
                auto* window = savingWindow();
                if (!window) return false;
                shown = text(window, "leftText");
                click(window, "quitLeavingSaving");
                return true;
            });
            quit.run([](std::function<void()> stopped) { stopped(); }, {50ms, 0ms});
        }
        EXPECT_TRUE(shown.endsWith(unsaved)) << shown.toStdString();
        EXPECT_EQ(shown.startsWith(QStringLiteral("PostgreSQL is still saving")), alsoLeft) << shown.toStdString();
    }
}

// Without a save the limit holds and no window shows; services that stop at
// once end the wait at once.
TEST(QMServicesQuitUITests, WithoutASaveTheLimitHolds) {
    QMServicesQuit quit;
    quit.savingEngines = [] { return std::vector<QMDatabaseType>{}; };
    bool windowShown = false;
    Driver driver([&] {
        windowShown = windowShown || savingWindow();
        return false;
    });
    EXPECT_EQ(quit.run([](std::function<void()>) {}, {100ms, 0ms}), QMServicesQuit::Outcome::overTime);
    EXPECT_FALSE(windowShown);
    EXPECT_EQ(quit.run([](std::function<void()> stopped) { stopped(); }, {100ms, 0ms}),
              QMServicesQuit::Outcome::stopped);
}

TEST(QMServicesQuitUITests, EngineNamesReadAsAList) {
    using T = QMDatabaseType;
    EXPECT_EQ(QMSavingOnQuitWindow::engineNames({T::redis}), QStringLiteral("Redis"));
    EXPECT_EQ(QMSavingOnQuitWindow::engineNames({T::mysql, T::redis}), QStringLiteral("MySQL and Redis"));
    EXPECT_EQ(QMSavingOnQuitWindow::engineNames({T::postgresql, T::mysql, T::redis}),
              QStringLiteral("PostgreSQL, MySQL and Redis"));
}

// The saving window opens over the program's main window, centred on it,
// not where a window of no parent lands (a corner of the screen).
TEST(QMServicesQuitUITests, TheSavingWindowOpensCentredOnTheMainWindow) {
    QWidget main;
    main.resize(900, 600);
    main.move(300, 200);
    main.show();
    std::function<void()> stopped;
    QMServicesQuit quit;
    quit.savingEngines = [] { return std::vector<QMDatabaseType>{QMDatabaseType::redis}; };
    QPoint centre, mainCentre;
    Driver driver([&] {
        auto* window = savingWindow();
        if (!window || !stopped) return false;
        centre = window->frameGeometry().center();
        mainCentre = main.frameGeometry().center();
        stopped();
        return true;
    });
    const auto outcome = quit.run([&](std::function<void()> done) { stopped = std::move(done); }, {50ms, 100ms});
    EXPECT_EQ(outcome, QMServicesQuit::Outcome::stopped);
    EXPECT_LE((centre - mainCentre).manhattanLength(), 4) << centre.x() << "," << centre.y() << " over "
                                                          << mainCentre.x() << "," << mainCentre.y();
}

