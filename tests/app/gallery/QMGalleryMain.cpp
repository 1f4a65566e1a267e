// Renders every gallery entry into a PNG file of the folder given as the
// last argument (offscreen), and fails when a view renders empty. With
// --hostile, every entry is made with outside data that looks like markup
// (see QMGallery.hpp), and the run fails when a widget would read any of it
// as markup or the rendering opens a file that such markup names.
#include "QMGallery.hpp"
#include "QMGalleryChecks.hpp"
#include "Views/Widgets/QMTitleFit.hpp"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QMTitleFit::install();
    // The entries make their fixture folders under the temporary folder: each run
    // gets one of its own, so that runs side by side never share them.
    QTemporaryDir scratch;
    if (scratch.isValid()) qputenv("TMPDIR", scratch.path().toLocal8Bit());
    QString folder = QStringLiteral("gallery");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hostile") == 0)
            qm::gallery::hostile().on = true;
        else
            folder = QString::fromLocal8Bit(argv[i]);
    }
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "gallery: cannot create %s\n", qPrintable(folder));
        return 1;
    }
    std::optional<qm::gallery::OpenWatch> watch;
    if (qm::gallery::hostile().on) {
        // A real image, so that a view that loads it would show it.
        const QString probe = QDir(scratch.path()).filePath(QStringLiteral("probe"));
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        if (!scratch.isValid() || !QDir().mkpath(probe) || !image.save(QDir(probe).filePath("image.png"))) {
            std::fprintf(stderr, "gallery: cannot make the probe folder\n");
            return 1;
        }
        qm::gallery::hostile().probeFolder = probe.toStdString();
        watch.emplace(probe);
        if (!watch->isWatching()) {
            std::fprintf(stderr, "gallery: cannot watch the probe folder\n");
            return 1;
        }
    }
    auto& all = qm::gallery::entries();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    int failures = 0;
    for (const auto& entry : all) {
        const auto before = QApplication::topLevelWidgets();
        std::unique_ptr<QWidget> widget(entry.make());
        if (!widget) {
            std::fprintf(stderr, "gallery: %s made no widget\n", entry.name.c_str());
            ++failures;
            continue;
        }
        widget->setAttribute(Qt::WA_DontShowOnScreen, true);
        widget->show();
        // A few turns: a view that fits itself to its laid-out content (an
        // editor as tall as its wrapped lines) asks for a new layout once
        // shown.
        for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
        const QImage image = widget->grab().toImage();
        const QString path = QDir(folder).filePath(QString::fromStdString(entry.name) + ".png");
        if (image.isNull() || !image.save(path)) {
            std::fprintf(stderr, "gallery: %s could not be rendered\n", entry.name.c_str());
            ++failures;
            continue;
        }
        if (watch) {
            // The entry's own widget, and any window it opened beside it.
            QStringList findings = qm::gallery::markupFindings(widget.get());
            for (auto* other : QApplication::topLevelWidgets())
                if (other != widget.get() && !before.contains(other) && !widget->isAncestorOf(other))
                    findings << qm::gallery::markupFindings(other);
            for (const auto& name : watch->opened()) findings << QStringLiteral("opened the probe file ") + name;
            for (const auto& finding : findings)
                std::fprintf(stderr, "gallery: %s: %s\n", entry.name.c_str(), qPrintable(finding));
            if (!findings.isEmpty()) ++failures;
        }
        std::printf("gallery: %s\n", qPrintable(path));
    }
    std::printf("gallery: %zu views rendered, %d failed\n", all.size(), failures);
    return failures == 0 ? 0 : 1;
}
