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
#include "Views/Shared/QMNoProjectsView.hpp"
#include "Views/Shared/QMStatusDot.hpp"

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
