#pragma once

// What the developer types into the key and value fields of a project's
// variables, held until they pause. Storing a project rewrites its .env and
// keeps the file before the change as a backup (of which only a few are
// kept), so a store per keystroke would push the file as it was before the
// edit out of its backups within a word. The buffer gathers the typed text of
// every field and stores it all at once, one store per pause.
//
// Discrete changes (the enabled switch, a comment) are stored at once, with
// whatever was typed before them. Everything ends in
// QMAppViewModel::updateProject on the stored project, changing only the
// fields that were edited.

#include <QObject>  // before the kit's headers, which moc reads only after Qt's

#include "Core/QMUUID.hpp"
#include "Models/Env/QMEnvironmentVariable.hpp"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

class QMAppViewModel;

class QMEnvEditBuffer : public QObject {
    Q_OBJECT

public:
    // How long typing must pause before the typed text is stored.
    static constexpr std::chrono::milliseconds defaultPause{500};

    explicit QMEnvEditBuffer(QMAppViewModel& appVM, QObject* parent = nullptr);
    ~QMEnvEditBuffer() override;

    void setPause(std::chrono::milliseconds pause);
    std::chrono::milliseconds pause() const { return pause_; }

    // The project whose variables are edited; a change stores what waits.
    void setProjectID(const QMUUID& projectID);
    const QMUUID& projectID() const { return projectID_; }

    // Typed text of a variable's field, stored after the pause.
    void stageKey(const QMUUID& variable, const std::string& key);
    void stageValue(const QMUUID& variable, const std::string& value);
    std::optional<std::string> stagedKey(const QMUUID& variable) const;
    std::optional<std::string> stagedValue(const QMUUID& variable) const;
    bool hasStagedEdits() const { return !staged_.empty(); }

    // Stores `change` of one variable now, together with the staged text.
    void storeNow(const QMUUID& variable, const std::function<void(QMEnvironmentVariable&)>& change);
    // Stores the staged text now.
    void flush();

Q_SIGNALS:
    // The application state refused a store (it does not own the projects).
    void storeFailed(const QString& message);

private:
    struct Staged {
        std::optional<std::string> key;
        std::optional<std::string> value;
    };
    void store(const std::map<QMUUID, std::function<void(QMEnvironmentVariable&)>>& changes);

    QPointer<QMAppViewModel> appVM_;
    QMUUID projectID_;
    std::map<QMUUID, Staged> staged_;
    std::chrono::milliseconds pause_ = defaultPause;
    QTimer timer_;
};
