#pragma once

// A list of labelled package rows ("name     1.2.3 → 1.3.0") shown by one
// item view: the rows are painted as they are scrolled into view, so a
// project that pins thousands of packages costs the window what is on screen,
// not a widget per package. Up to `visibleRows` rows the list is as tall as
// its rows and never scrolls; past that it keeps that height and scrolls.
// Rows can be selected and copied (Ctrl+C) as text.

#include <QAbstractListModel>
#include <QListView>
#include <QString>

#include <vector>

class QMPackageListDelegate;

struct QMPackageListRow {
    // How one piece of a row's content is drawn.
    enum class Tone {
        value,    // the secondary colour
        update,   // the brand's ember text colour
        note,     // small text in the tertiary colour
        arrow,    // the "arrow.right" symbol, small and tertiary (no text)
    };
    struct Part {
        QString text;
        Tone tone = Tone::value;
        bool monospaced = false;
        bool struckOut = false;
        bool operator==(const Part&) const = default;
    };

    QString identity;
    // The label on the left, shown verbatim.
    QString name;
    // The content on the right, left to right.
    std::vector<Part> parts;
    bool operator==(const QMPackageListRow&) const = default;

    // The row as one line of text: "name  part part …" (the arrow as "→").
    QString text() const;
};

class QMPackageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The row's identity (Qt::UserRole); its name is the display text and its
    // whole line the accessible text.
    static constexpr int identityRole = Qt::UserRole;

    using QAbstractListModel::QAbstractListModel;

    void setRows(std::vector<QMPackageListRow> rows);
    const std::vector<QMPackageListRow>& rows() const { return rows_; }
    const QMPackageListRow& row(int at) const { return rows_[static_cast<std::size_t>(at)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<QMPackageListRow> rows_;
};

class QMPackageList : public QListView {
    Q_OBJECT
public:
    static constexpr int visibleRows = 12;

    explicit QMPackageList(const QString& name, QWidget* parent = nullptr);

    // Replaces the rows; a list whose rows are equal stays as it is (and
    // keeps its scroll position and selection).
    void setRows(std::vector<QMPackageListRow> rows);
    const QMPackageListModel& rows() const { return model_; }
    // The height of one row.
    int rowHeight() const;
    // Leaves `pixels` free left of the rows, as a group's content is indented.
    void setIndent(int pixels) { setViewportMargins(pixels, 0, 0, 0); }
    // The selected rows as text, one line each, in list order.
    QString selectedText() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fitHeight();

    QMPackageListModel model_;
    QMPackageListDelegate* delegate_ = nullptr;
};
