// The notice bar at each level, with the pager, and with a running sweep.

#include "QMGallery.hpp"

#include "Views/Notices/QMNoticeBar.hpp"

#include <QVBoxLayout>

namespace {

QMNotice notice(std::string id, QMNotice::Level level, std::string title, std::optional<std::string> message,
                std::string image, std::optional<std::string> action) {
    QMNotice n;
    n.id = std::move(id);
    n.level = level;
    n.title = qm::gallery::outside(title);
    if (message) n.message = qm::gallery::outside(*message);
    n.systemImage = std::move(image);
    if (action) n.action = QMNotice::Action{*action, QMNotice::Action::Opens::nothing, [] {}};
    n.countsTowardBadge = true;
    return n;
}

QWidget* bar(std::vector<QMNotice> notices, int width = 760, bool dark = false) {
    auto* frame = new QWidget;
    if (dark) {
        QPalette pal;
        pal.setColor(QPalette::Window, QColor(40, 40, 40));
        pal.setColor(QPalette::WindowText, QColor(235, 235, 235));
        pal.setColor(QPalette::Button, QColor(60, 60, 60));
        pal.setColor(QPalette::ButtonText, QColor(235, 235, 235));
        frame->setPalette(pal);
        frame->setAutoFillBackground(true);
    }
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* b = new QMNoticeBar(frame);
    b->setNotices(std::move(notices));
    layout->addWidget(b);
    frame->resize(width, b->sizeHint().height());
    return frame;
}

QMNotice blocking() {
    return notice("ownership.refused", QMNotice::Level::blocking,
                  "Another Quillmere instance is managing your services.",
                  "This window is read-only. Quit the other instance, then take over.", "eye", "Take Over");
}

QMNotice attention() {
    return notice("routing.needsUpdate", QMNotice::Level::attention, ".test routing needs updating.",
                  "The redirect behind your .test domains is from an earlier version of Quillmere, or a system update "
                  "has unhooked it, so domains may not reach your projects.",
                  "arrow.triangle.2.circlepath", "Update Routing");
}

QMNotice informational() {
    auto n = notice("whatsnew.2.0", QMNotice::Level::informational, "Quillmere 2.0 is installed.",
                    "See what changed since 1.9.", "sparkles", "What\u2019s New\u2026");
    n.countsTowardBadge = false;
    return n;
}

QMNotice progress() {
    QMNotice n;
    n.id = "packages.updatingAll";
    n.level = QMNotice::Level::informational;
    n.systemImage = "shippingbox";
    n.progress = QMNotice::Progress{"Updating", QMSweepProgress{1, 4, qm::gallery::outside("Blog")},
                                    qm::date::now() - std::chrono::seconds(83)};
    n.title = "Updating " + qm::gallery::outside("Blog") + " (2 of 4)\u2026";
    n.message = qm::gallery::outside("Fetching https://github.com/vapor/vapor.git");
    n.action = QMNotice::Action{"Show", QMNotice::Action::Opens::mainWindow, [] {}};
    return n;
}

QM_GALLERY_ENTRY("notice-bar-blocking", [] { return bar({blocking()}); });
QM_GALLERY_ENTRY("notice-bar-attention", [] { return bar({attention()}); });
QM_GALLERY_ENTRY("notice-bar-informational", [] { return bar({informational()}); });
QM_GALLERY_ENTRY("notice-bar-attention-dark", [] { return bar({attention()}, 760, true); });
QM_GALLERY_ENTRY("notice-bar-pager", [] { return bar({attention(), informational(), informational()}); });
QM_GALLERY_ENTRY("notice-bar-progress", [] { return bar({progress(), attention()}); });
QM_GALLERY_ENTRY("notice-bar-narrow", [] { return bar({attention(), informational()}, 480); });

}  // namespace

// The small shared views: the empty-sidebar placeholder and the status dots.
#include "Views/Sidebar/QMNoProjectsView.hpp"
#include "Views/Widgets/QMStatusDot.hpp"

#include <QHBoxLayout>

namespace {
QM_GALLERY_ENTRY("no-projects", [] {
    auto* view = new QMNoProjectsView([] {}, [] {});
    view->resize(240, 320);
    return static_cast<QWidget*>(view);
});
QM_GALLERY_ENTRY("status-dots", [] {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    for (auto status : {QMServerStatus::stopped, QMServerStatus::starting, QMServerStatus::building,
                        QMServerStatus::running, QMServerStatus::stopping, QMServerStatus::error})
        layout->addWidget(new QMStatusDot(status, 12, row));
    row->resize(160, 30);
    return row;
});
}  // namespace

// The notice of a database engine that found its port taken, as the window's
// notice feed makes it from the move its owner reports.
#include "Services/Support/QMSettingsSuite.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "ViewModels/Notices/QMNoticeFeed.hpp"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {
QMNotice engineMoved() {
    // Kept to the end of the program: the notice's action refers to it.
    static auto* folder = new QTemporaryDir;
    const std::filesystem::path state = folder->path().toStdString();
    static auto* app = new QMAppViewModel(std::make_shared<QMPersistenceService>(state / "config.json"),
                                          std::make_shared<QMSidebarLayoutStore>(state),
                                          std::make_shared<QMUpdateCheckStore>(state / "package-updates.json"),
                                          std::make_shared<QMPackageSnapshots>(state / "PackageSnapshots"));
    app->setOwnsConfiguration(true);
    QMSettingsSuite settings(state / "settings.json");
    QMNoticeCenter center(settings);
    QMNoticeFeed feed(*app, center, nullptr, nullptr, nullptr, nullptr);
    QMDatabase shop(QMUUID::random(), qm::gallery::outside("shop"), QMDatabaseType::postgresql, std::int64_t{5432},
                    QMDatabaseStatus::running, "127.0.0.1", std::string("dev"), std::string("secret"),
                    std::string("shop"));
    app->addDatabase(shop);
    // The engine found 5432 taken and started on 5433: the record follows, and
    // the move is kept as the engine's owner reports it.
    shop.port = 5433;
    app->updateDatabase(shop);
    app->noteEnginePortMoves({{QMDatabaseType::postgresql, 5432, 5433}});
    for (int i = 0; i < 20 && feed.notices().empty(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (const auto& notice : feed.notices())
        if (notice.id.starts_with("engine.portMoved.")) return notice;
    return notice("engine.portMoved.missing", QMNotice::Level::blocking, "The engine-moved notice wasn't made.",
                  std::nullopt, "exclamationmark.triangle", std::nullopt);
}

QM_GALLERY_ENTRY("notice-bar-engine-moved", [] { return bar({engineMoved()}); });
QM_GALLERY_ENTRY("notice-bar-engine-moved-narrow", [] { return bar({engineMoved()}, 480); });
}  // namespace
