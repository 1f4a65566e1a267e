#pragma once
// The checks of the hostile gallery: which widgets of a rendered entry would
// take outside text for markup, and which files the rendering opened.

#include <QString>
#include <QStringList>

class QWidget;

namespace qm::gallery {

// Every place under `root` (labels, tooltips, item tooltips, rich-text
// documents) where a hostile value would be read as markup.
QStringList markupFindings(QWidget* root);

// Watches the probe folder for files being opened.
class OpenWatch {
public:
    explicit OpenWatch(const QString& folder);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool isWatching() const { return fd_ >= 0; }
    // The names opened since the last call.
    QStringList opened();

private:
    int fd_ = -1;
};

}  // namespace qm::gallery
