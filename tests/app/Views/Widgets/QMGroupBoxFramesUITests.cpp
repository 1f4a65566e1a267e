// Group boxes whose frames are painted at the cost of their edges look as the
// style's own do, pixel for pixel.

#include "Views/Widgets/QMGroupBoxFrames.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QPalette>
#include <QWidget>

namespace {

QImage painted(const QString& title, QSize size, bool dark, bool light) {
    QWidget page;
    page.setAutoFillBackground(true);
    if (dark) {
        QPalette palette = page.palette();
        palette.setColor(QPalette::Window, QColor(40, 40, 44));
        palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
        page.setPalette(palette);
    }
    auto* box = new QGroupBox(title, &page);
    box->setGeometry(QRect(QPoint(5, 5), size));
    if (light) {
        qm::groupBoxFrames::lighten(&page);
        // Under Fusion, which the tests run with, the box paints its own way.
        EXPECT_NE(box->style(), QApplication::style());
    }
    page.resize(size + QSize(10, 10));
    return page.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

TEST(QMGroupBoxFramesUITests, ALightenedBoxPaintsTheSamePixelsAsTheStyle) {
    struct Case {
        const char* title;
        QSize size;
        bool dark;
    };
    const Case cases[] = {
        {"Server", {300, 200}, false}, {"Server", {860, 97}, false}, {"", {300, 200}, false},
        {"", {40, 30}, false},         {"Project", {13, 13}, false}, {"Publish", {500, 320}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " " + std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
        const auto style = painted(QString::fromLatin1(c.title), c.size, c.dark, false);
        const auto light = painted(QString::fromLatin1(c.title), c.size, c.dark, true);
        ASSERT_EQ(style.size(), light.size());
        int differing = 0;
        for (int y = 0; y < style.height(); ++y)
            for (int x = 0; x < style.width(); ++x)
                if (style.pixel(x, y) != light.pixel(x, y)) ++differing;
        EXPECT_EQ(differing, 0);
        // The frame is there: the box's inside differs from the page around it.
        EXPECT_NE(light.pixel(c.size.width() / 2 + 5, c.size.height() - 4), light.pixel(2, 2));
    }
}
