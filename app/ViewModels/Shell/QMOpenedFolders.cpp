#include "ViewModels/Shell/QMOpenedFolders.hpp"

#include "Models/QMProjectError.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <QFileInfo>

#include <cstdio>
#include <memory>

namespace fs = std::filesystem;

namespace {

void reportFailure(QMAppViewModel& state, const fs::path& url, const char* message) {
    std::fprintf(stderr, "Quillmere: couldn't open %s \u2014 %s\n", url.filename().c_str(), message);
    state.reportHandoffFailure(url, message);
}

}  // namespace

// The folders opened together: once every add has finished, the project of
// the last folder that is one is selected, so that the window builds its
// detail view once for the whole batch.
struct QMOpenedFolders::Batch {
    QPointer<QMAppViewModel> state;
    std::size_t waiting = 1;  // the adds under way, and the loop that starts them
    int chosenIndex = -1;
    QMUUID chosen;

    void choose(int index, const QMUUID& id) {
        if (index < chosenIndex) return;
        chosenIndex = index;
        chosen = id;
    }
    void finishOne() {
        if (--waiting > 0 || chosenIndex < 0 || !state) return;
        state->setSidebarSelection(QMSidebarSelection::project(chosen));
    }
};

QMOpenedFolders::QMOpenedFolders(QMAppViewModel* state, QObject* parent) : QObject(parent), state_(state) {
    connect(state, &QMAppViewModel::isStartupCompleteChanged, this, [this] {
        if (!state_ || !state_->isStartupComplete() || waiting_.isEmpty()) return;
        openNow(std::exchange(waiting_, {}));
    });
}

void QMOpenedFolders::open(const QStringList& folders) {
    QStringList kept;
    for (const auto& folder : folders)
        if (QFileInfo(folder).isDir()) kept << folder;
    if (kept.isEmpty() || !state_) return;
    if (!state_->isStartupComplete()) {
        waiting_ << kept;
        return;
    }
    openNow(kept);
}

void QMOpenedFolders::openNow(const QStringList& folders) {
    if (!state_) return;
    auto batch = std::make_shared<Batch>();
    batch->state = state_;
    for (int index = 0; index < folders.size(); ++index) {
        if (!state_) return;
        const fs::path url = folders[index].toStdString();
        // Each add finishes once: when it reports, or when it throws first.
        auto open = std::make_shared<bool>(true);
        auto finish = [batch, open](int index, std::optional<QMUUID> id) {
            if (!*open) return;
            *open = false;
            if (id) batch->choose(index, *id);
            batch->finishOne();
        };
        ++batch->waiting;
        try {
            state_->addProject(url, [finish, index](std::optional<QMUUID> id) { finish(index, id); });
        } catch (const QMProjectError& error) {
            std::optional<QMUUID> known;
            if (error.kind() == QMProjectError::Case::alreadyAdded)
                known = state_->projectIDAt(url);
            else
                reportFailure(*state_, url, error.what());
            finish(index, known);
        } catch (const std::exception& error) {
            reportFailure(*state_, url, error.what());
            finish(index, std::nullopt);
        }
    }
    batch->finishOne();
}
