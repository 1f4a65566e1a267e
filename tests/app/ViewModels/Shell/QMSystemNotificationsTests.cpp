/*
 * Drives one project's server record through two failed builds and a recovery, and checks what
 * reaches a fake notification server. Each change is written through the project's server view
 * model, after the notifications have been activated on the app model. A callback decides at each
 * failure whether it may be shown, and a running server takes the open notification back.
 */
#include "ViewModels/Shell/QMSystemNotifications.hpp"

#include "../../Services/Notifications/QMNotificationFakes.hpp"
#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QMSystemNotifications, AServerThatFailsIsNotifiedAndWithdrawnWhenItRuns) {
    qmtest::AppStateFixture app;
    qmtest::MemoryPreferenceStore store;
    auto server = std::make_shared<qmtest::FakeNotificationServer>();
    bool accepted = false;
    QMSystemNotifications system(server, store, [&] { return accepted; }, std::make_shared<qmtest::ManualClock>());
    system.activate(*app.model);

    std::filesystem::create_directories(app.state / "Blog");
    auto blog = qmtest::project("Blog", 8080, app.state / "Blog");
    app.model->setProjects({blog});
    auto* model = app.model->serverViewModel(blog);
    auto record = model->server();
    auto fail = [&] {
        // Passing through building first makes each call a new failed build, not a repeat of the
        // same error.
        record.status = QMServerStatus::building;
        model->setServer(record);
        record.status = QMServerStatus::error;
        record.errorMessage = "error: expected '}'";
        model->setServer(record);
        // A failure is judged once the writes that come with it are in.
        qmtest::spin(std::chrono::milliseconds(50));
    };
    fail();
    EXPECT_TRUE(server->notified.empty());  // the licence is not accepted yet
    accepted = true;
    fail();
    // Exactly one: the failure held back earlier isn't sent afterwards.
    ASSERT_EQ(server->notified.size(), 1u);
    EXPECT_TRUE(server->last().summary.endsWith(QString::fromUtf8("Blog\u2019s build failed.")));
    EXPECT_EQ(server->last().body, "error: expected '}'");
    record.status = QMServerStatus::running;
    model->setServer(record);
    EXPECT_TRUE(server->open.empty());
}

}  // namespace
