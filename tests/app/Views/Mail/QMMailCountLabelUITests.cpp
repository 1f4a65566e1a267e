// The mail line of the first window follows the mail model as it changes.

#include "Views/Mail/QMMailCountLabel.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

// Feeds status reports, captured messages, read marks and a disconnect into a mail model and
// checks the label's text after each stage. The label holds a pointer to the model and follows its
// changes, so nothing here refreshes it by hand.
TEST(QMMailCountLabelUITests, CountsMessagesAndUnreadOnesAndSaysWhetherTheCatcherRunsOnceThatIsKnown) {
    qmtest::TempStateDir state;
    QMKitThread kit;
    {
        QMMailViewModel mail(QMMailStore(state / "mail"), kit.executor());
        QMMailCountLabel label(&mail);
        EXPECT_EQ(label.objectName(), "mailCount");
        // Before anything was heard of the catcher, nothing is said of it.
        EXPECT_EQ(label.text().toStdString(), "Mail: 0 messages");

        // A default status already counts as news: the catcher goes from unmentioned to off.
        QMMailStatus stopped;
        mail.applyDaemonMailStatus(stopped);
        EXPECT_EQ(label.text().toStdString(), "Mail: 0 messages \u2014 catcher off");

        QMMailStatus running;
        running.isRunning = true;
        running.port = 2525;
        mail.applyDaemonMailStatus(running);
        QMMailMessage first;
        first.id = QMUUID::random();
        first.subject = "Welcome";
        mail.applyDaemonCapture(first);
        EXPECT_EQ(label.text().toStdString(), "Mail: 1 message, 1 unread \u2014 catching on port 2525");

        QMMailMessage second = first;
        // A separate id lets markRead address each message.
        second.id = QMUUID::random();
        mail.applyDaemonCapture(second);
        mail.markRead(first.id);
        mail.markRead(second.id);
        // At zero unread that part of the text disappears.
        EXPECT_EQ(label.text().toStdString(), "Mail: 2 messages \u2014 catching on port 2525");

        mail.daemonDidDisconnect();
        EXPECT_EQ(label.text().toStdString(), "Mail: 2 messages \u2014 catcher off");
    }
    // The inner block has by now destroyed the label and the model using this thread's executor.
    kit.stop();
}
