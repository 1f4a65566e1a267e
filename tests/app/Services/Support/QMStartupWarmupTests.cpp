// The start-up's background loading never holds up the program's end, also
// when the program ends before its application object was ready (a later
// start that hands its folders to the running copy).

#include "Services/Support/QMStartupWarmup.hpp"

#include <QImageReader>

#include <gtest/gtest.h>

TEST(QMStartupWarmupTests, EndsWhetherOrNotTheApplicationBecameReady) {
    {
        QMStartupWarmup warmup;
        warmup.waitForFonts();
    }
    {
        QMStartupWarmup warmup;
        warmup.applicationReady();
        warmup.waitForFonts();
    }
    // The image readers it loaded serve this thread.
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("png"));
}
