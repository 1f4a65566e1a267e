// Renders every gallery entry into a PNG file of the folder given as the
// first argument (offscreen), and fails when a view renders empty.
#include "QMGallery.hpp"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The entries make their fixture folders under the temporary folder: each run
  // gets one of its own, so that runs side by side never share them.
  QTemporaryDir scratch;
  if (scratch.isValid()) qputenv("TMPDIR", scratch.path().toLocal8Bit());
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("gallery");
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "gallery: cannot create %s\n", qPrintable(folder));
    return 1;
  }
  auto& all = qm::gallery::entries();
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  int failures = 0;
  for (const auto& entry : all) {
    std::unique_ptr<QWidget> widget(entry.make());
    if (!widget) {
      std::fprintf(stderr, "gallery: %s made no widget\n", entry.name.c_str());
      ++failures;
      continue;
    }
    widget->setAttribute(Qt::WA_DontShowOnScreen, true);
    widget->show();
    QApplication::processEvents();
    const QImage image = widget->grab().toImage();
    const QString path = QDir(folder).filePath(QString::fromStdString(entry.name) + ".png");
    if (image.isNull() || !image.save(path)) {
      std::fprintf(stderr, "gallery: %s could not be rendered\n", entry.name.c_str());
      ++failures;
      continue;
    }
    std::printf("gallery: %s\n", qPrintable(path));
  }
  std::printf("gallery: %zu views rendered, %d failed\n", all.size(), failures);
  return failures == 0 ? 0 : 1;
}
