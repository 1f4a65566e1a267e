#pragma once

// Message boxes as wide as their window titles. A message box sizes itself
// to its texts and buttons only, and the window manager cuts a title wider
// than the window in its middle ("Trust Quillmer… al certificate?"). Once
// installed, every message box the application shows is made wide enough for
// its title bar: the title, the window's buttons and the margins around them.

#include <QObject>

class QMessageBox;

class QMTitleFit final : public QObject {
public:
    // Watches every message box of the application from now on; again does
    // nothing.
    static void install();
    // The width the title bar of `box` needs, at most as wide as a message box
    // may grow on its screen.
    static int titleBarWidth(const QMessageBox& box);
    // Makes `box` at least as wide as its title bar needs (also when called
    // again after its layout was rebuilt).
    static void fit(QMessageBox& box);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};
