#pragma once

// One row of the Environment tab: a variable of the project, edited in place.
// The enabled switch and the comment are stored at once; what is typed into
// the key and value fields is stored once the developer pauses (see
// QMEnvEditBuffer). The row keeps no copy of the variable beyond what it
// shows: the tab hands it the stored one after every store.
//
// Object names: the row is "envVar-<KEY>" (its stored key); inside it
// "envVarEnabled", "envVarDisabledMark", "envVarKey", "envVarValue",
// "envVarDiffers", "envVarCommentButton", "envVarRemove", "envVarCommentLine",
// "envVarDragHandle"; the comment popover is "envVarCommentPopover" holding a
// QMCommentEditor ("commentEditorText").

#include <QObject>  // before the kit's headers, which moc reads only after Qt's

#include "Core/QMUUID.hpp"
#include "Models/Env/QMEnvironmentVariable.hpp"

#include <QFrame>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QGraphicsOpacityEffect;
class QLabel;
class QLineEdit;
class QMEnvEditBuffer;
class QPlainTextEdit;
class QToolButton;

// The comment of a variable, written in a popover. It commits once when it
// closes: none when the text is only white space, else the text as typed.
class QMCommentEditor : public QFrame {
    Q_OBJECT

public:
    QMCommentEditor(const std::string& initialComment, std::function<void(std::optional<std::string>)> onCommit,
                    QWidget* parent = nullptr);
    QPlainTextEdit* textEdit() const { return text_; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void fitHeight();
    QPlainTextEdit* text_ = nullptr;
    std::function<void(std::optional<std::string>)> onCommit_;
    bool committed_ = false;
};

class QMEnvVarRow : public QWidget {
    Q_OBJECT

public:
    // The mime type of a row being dragged: the variable's id.
    static constexpr const char* dragMimeType = "application/x-quillmere-env-variable";

    QMEnvVarRow(const QMEnvironmentVariable& envVar, const QMUUID& projectID, bool differsFromFile,
                std::function<void()> onDelete, QMEnvEditBuffer& buffer, QWidget* parent = nullptr);

    const QMEnvironmentVariable& envVar() const { return envVar_; }
    // The stored variable after a store; fields the developer is typing in keep
    // their text.
    void setEnvVar(const QMEnvironmentVariable& envVar);
    void setDiffersFromFile(bool differs);
    void setOnDelete(std::function<void()> onDelete) { onDelete_ = std::move(onDelete); }

    // Opens the comment popover (the comment button does).
    void editComment();
    QMCommentEditor* commentEditor() const { return commentEditor_; }

    bool hasComment() const { return envVar_.comment && !envVar_.comment->empty(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void startDrag();
    // Shows `text` in a field that holds it whole, or, when it is too long to
    // edit there, its start read-only and why.
    void showText(QLineEdit* field, const QString& text, const QString& what);

    QMEnvironmentVariable envVar_;
    QMUUID projectID_;
    bool differsFromFile_ = false;
    std::function<void()> onDelete_;
    QMEnvEditBuffer* buffer_;

    QLabel* commentLine_ = nullptr;
    QLabel* handle_ = nullptr;
    QCheckBox* enabled_ = nullptr;
    QLabel* disabledMark_ = nullptr;
    QLineEdit* key_ = nullptr;
    QLineEdit* value_ = nullptr;
    QLabel* differs_ = nullptr;
    QToolButton* commentButton_ = nullptr;
    QToolButton* remove_ = nullptr;
    QGraphicsOpacityEffect* opacity_ = nullptr;
    QFrame* popover_ = nullptr;
    QMCommentEditor* commentEditor_ = nullptr;
    QPoint pressedAt_;
};
