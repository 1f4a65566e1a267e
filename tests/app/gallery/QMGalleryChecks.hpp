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

// Watches the probe folder for files being opened by this program. An
// inotify watch hears every program that opens the folder: a run beside
// others (a whole test suite at once) may have one of them walk the
// temporary folder and read the probe folder, which no view of ours did.
// Where the system allows (fanotify, for root), each open is told with the
// program that made it, and only this program's count; elsewhere every open
// counts, as the watch can't tell them apart.
class OpenWatch {
public:
    explicit OpenWatch(const QString& folder);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool isWatching() const { return fd_ >= 0; }
    // Whether only this program's opens are counted.
    bool isOwnOnly() const { return ownOnly_; }
    // The names opened since the last call.
    QStringList opened();

private:
    QStringList openedByAnyone();
    QStringList openedByThisProgram();

    int fd_ = -1;
    bool ownOnly_ = false;
    QString folder_;
};

}  // namespace qm::gallery
