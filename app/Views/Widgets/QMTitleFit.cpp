#include "Views/Widgets/QMTitleFit.hpp"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSpacerItem>

#include <algorithm>

namespace {

// The window manager's buttons, the window icon and the margins around the
// title, as most title bars lay them out.
constexpr int titleBarAllowance = 160;
const char* const fittedLayout = "qmTitleFitLayout";

}  // namespace

void QMTitleFit::install() {
    auto* app = qApp;
    if (!app) return;
    // One filter per application; it goes with it.
    static QPointer<QObject> installed;
    if (installed && installed->parent() == app) return;
    installed = new QMTitleFit(app);
    app->installEventFilter(installed);
}

int QMTitleFit::titleBarWidth(const QMessageBox& box) {
    if (box.windowTitle().isEmpty()) return 0;
    // Title bars mostly set their title in bold.
    QFont font = box.font();
    font.setBold(true);
    const int width = QFontMetrics(font).horizontalAdvance(box.windowTitle()) + titleBarAllowance;
    // A message box is never wider than this on its screen (it fixes its size
    // to at most that): a wider layout would cut its own buttons.
    auto* screen = box.screen();
    const int widest = std::min(screen ? screen->availableGeometry().width() - 480 : 1000, 1000);
    return std::max(0, std::min(width, widest));
}

void QMTitleFit::fit(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    // A message box builds its layout anew when its texts change.
    const auto layoutID = static_cast<qulonglong>(reinterpret_cast<quintptr>(grid));
    if (box.property(fittedLayout).toULongLong() == layoutID) return;
    const int width = titleBarWidth(box);
    if (width <= 0) return;
    box.setProperty(fittedLayout, layoutID);
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

bool QMTitleFit::eventFilter(QObject* watched, QEvent* event) {
    // Before the box's own show, which fixes its size from the layout.
    if (event->type() == QEvent::Show)
        if (auto* box = qobject_cast<QMessageBox*>(watched)) fit(*box);
    return QObject::eventFilter(watched, event);
}
