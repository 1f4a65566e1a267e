#pragma once

// Folders the application is opened with (on its command line, or handed
// over by a later start): each becomes a project. One that cannot be added
// is logged and reported as a hand-off failure, and the next folder is still
// tried. Once all are added, the project of the last folder (new or already
// known) is selected, once for the whole lot. Folders that arrive before
// start-up has settled who runs the services wait for it.

#include <QObject>
#include <QPointer>
#include <QStringList>

class QMAppViewModel;

class QMOpenedFolders : public QObject {
    Q_OBJECT

public:
    explicit QMOpenedFolders(QMAppViewModel* state, QObject* parent = nullptr);

    void open(const QStringList& folders);

private:
    struct Batch;
    void openNow(const QStringList& folders);

    QPointer<QMAppViewModel> state_;
    QStringList waiting_;
};
