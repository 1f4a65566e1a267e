#pragma once

// The frame every sheet of the sidebar shares: a window-modal dialog of fixed
// width, 20 points of margin, 16 points between sections, and a button row
// with "Cancel" at the leading edge and the confirming button at the trailing
// edge (the default button, so Return presses it; Escape cancels).

#include <QDialog>

class QLabel;
class QPushButton;
class QVBoxLayout;

class QMSheet : public QDialog {
    Q_OBJECT
public:
    QMSheet(int width, QWidget* parent = nullptr);

    QVBoxLayout* sections() const { return sections_; }
    // A headline and a callout line under it (wrapping, never cut).
    void addHeader(const QString& title, const QString& detail);
    // The button row; the confirming button is returned.
    QPushButton* addButtons(const QString& confirmTitle, bool destructive);

    QLabel* headline() const { return headline_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* confirmButton() const { return confirm_; }

    // A caption-sized label in the given colour (empty for the secondary one).
    static QLabel* caption(const QString& text, const QColor& color, QWidget* parent);

private:
    QVBoxLayout* sections_ = nullptr;
    QLabel* headline_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* confirm_ = nullptr;
};
