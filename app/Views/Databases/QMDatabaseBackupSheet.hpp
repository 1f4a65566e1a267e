#pragma once

// The backup sheet of one database: its snapshots with restore, reveal and
// delete, "Back Up Now" and "Restore from File…". A window-modal dialog of
// fixed size; `present` opens one for a database record.

#include <QDialog>

#include "Models/QMDatabase.hpp"

class QLabel;
class QListWidget;
class QVBoxLayout;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QMAppViewModel;
class QMBackupSheetModel;
class QMDatabaseViewModel;

class QMDatabaseBackupSheet : public QDialog {
    Q_OBJECT
public:
    QMDatabaseBackupSheet(QMDatabase database, QMAppViewModel* appVM, QMDatabaseViewModel* dbVM,
                          QWidget* parent = nullptr);

    static QMDatabaseBackupSheet* present(QWidget* parent, QMDatabase database, QMAppViewModel* appVM,
                                          QMDatabaseViewModel* dbVM);

    QMBackupSheetModel* model() const { return model_; }
    // Sizes as the sheet shows them: kilobytes or megabytes, never bytes or gigabytes.
    static QString sizeText(std::int64_t bytes);

private:
    void build();
    void update();
    void restoreFromFile();

    QMBackupSheetModel* model_;
    QStackedWidget* area_ = nullptr;
    // The column of snapshot rows, above a stretch.
    QWidget* list_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* backUp_ = nullptr;
    QPushButton* fromFile_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
};
