#pragma once

// The about window's content: the product's name, its version text
// (QMAboutInfo::versionText) and one line on what it is.

#include <QWidget>

class QMAboutView : public QWidget {
    Q_OBJECT
public:
    explicit QMAboutView(const QString& version, QWidget* parent = nullptr);
};
