/*
 * Keeps pending notes in two lists, open and settled, and mirrors both into one JSON file. note()
 * adds to the open list and writes before it returns, settle() moves an entry across in memory
 * alone, and saved() drops settled entries, then rewrites or removes the file. takeOver() loads a
 * former owner's notes as settled ones. Throughout, settledTotal_ minus settledGone_ equals the
 * length of settled_, which lets a mark be turned into a number of entries.
 */
#include "Services/Support/QMChangeJournal.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMDate.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <stdio.h>

namespace fs = std::filesystem;

namespace {

// A journal is a handful of notes; anything larger is not one.
constexpr std::size_t maxJournalBytes = 1024 * 1024;

// Used in both directions, by write() and takeOver(). A Kind added to the enum needs a row here,
// or write() stores an empty kind that takeOver() skips.
constexpr std::pair<QMChangeJournal::Entry::Kind, const char*> kindNames[] = {
    {QMChangeJournal::Entry::Kind::renameProject, "renameProject"},
    {QMChangeJournal::Entry::Kind::createDatabase, "createDatabase"},
    {QMChangeJournal::Entry::Kind::removeDatabase, "removeDatabase"},
    {QMChangeJournal::Entry::Kind::writeEnv, "writeEnv"},
};

}  // namespace

QMChangeJournal::QMChangeJournal(fs::path file) : file_(std::move(file)) {}

std::vector<QMChangeJournal::Entry> QMChangeJournal::takeOver() {
    damage_.clear();
    std::error_code error;
    auto text = qm::file::readBounded(file_, maxJournalBytes, error);
    if (!text) {
        if (error && error != std::errc::no_such_file_or_directory) setAside(error.message());
        return {};
    }
    std::vector<Entry> entries;
    try {
        auto json = nlohmann::json::parse(*text);
        const auto& changes = json.at("changes");
        if (!changes.is_array()) throw std::invalid_argument("its changes are not a list");
        for (const auto& item : changes) {
            Entry entry;
            const auto kind = item.at("kind").get<std::string>();
            // A kind this version does not know is left to the version that wrote it.
            auto known = std::find_if(std::begin(kindNames), std::end(kindNames),
                                      [&](const auto& pair) { return kind == pair.second; });
            auto subject = QMUUID::parse(item.at("subject").get<std::string>());
            if (!subject) throw std::invalid_argument("a change names no valid subject");
            entry.name = item.value("name", std::string());
            if (known == std::end(kindNames)) continue;
            entry.kind = known->first;
            entry.subject = *subject;
            entries.push_back(std::move(entry));
        }
    } catch (const std::exception& problem) {
        // A damaged journal tells nothing; it is kept aside for a look.
        setAside(problem.what());
        return {};
    }
    // Reached only once the whole list has parsed, so a damaged file adds nothing to settled_.
    settled_.insert(settled_.end(), entries.begin(), entries.end());
    settledTotal_ += entries.size();
    return entries;
}

void QMChangeJournal::setAside(const std::string& problem) {
    damage_ = file_.string() + " can't be read (" + problem + ")";
    const auto stamp = qm::date::formatUTC(qm::date::now(), "%Y%m%d-%H%M%S");
    for (int counter = 1; counter <= 100; ++counter) {
        fs::path aside = file_;
        aside += ".corrupt-" + stamp + (counter == 1 ? "" : "-" + std::to_string(counter));
        // RENAME_NOREPLACE makes the rename fail with EEXIST rather than overwrite an earlier file
        // set aside in the same second; the next try then ends in -2, -3 and so on. Any other
        // error ends the tries.
        if (::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            damage_ += "; it is kept as " + aside.string();
            return;
        }
        if (errno != EEXIST) break;
    }
    damage_ += std::string("; it couldn't be set aside: ") + std::strerror(errno);
}

void QMChangeJournal::note(const Entry& entry) {
    if (open_.size() + settled_.size() >= maxNotes)
        throw std::length_error("too many changes are under way or waiting to be saved (" + std::to_string(maxNotes) +
                                ")");
    open_.push_back(entry);
    try {
        write();
    } catch (...) {
        // The caller must not make the change after a throw, so its note must not linger and reach
        // the file with a later write.
        open_.pop_back();
        throw;
    }
}

void QMChangeJournal::settle(const Entry& entry) {
    auto found = std::find(open_.begin(), open_.end(), entry);
    if (found == open_.end()) return;
    // The file is left alone: the note stays on disk until saved() succeeds, so a crash before
    // that still finds it. Of several equal open entries, one is settled per call.
    settled_.push_back(*found);
    ++settledTotal_;
    open_.erase(found);
}

void QMChangeJournal::saved() { saved(settledTotal_); }

void QMChangeJournal::saved(std::uint64_t mark) {
    if (settled_.empty() || mark <= settledGone_) return;
    // Marks count from the first note ever settled, so those already gone are subtracted. With 5
    // settled, 2 gone and a mark of 4, the 2 oldest of the 3 left are covered. The check above
    // keeps the unsigned subtraction from wrapping.
    const auto covered = static_cast<std::size_t>(std::min<std::uint64_t>(mark - settledGone_, settled_.size()));
    const auto kept = settled_;
    settled_.erase(settled_.begin(), settled_.begin() + static_cast<std::ptrdiff_t>(covered));
    try {
        if (open_.empty() && settled_.empty()) {
            fs::remove(file_);
        } else {
            write();
        }
        settledGone_ += covered;
    } catch (const std::exception&) {
        // Puts the dropped notes back with settledGone_ unchanged, so a later call with the same
        // mark covers them again.
        settled_ = kept;
    }
}

void QMChangeJournal::write() const {
    auto changes = nlohmann::json::array();
    for (const auto* list : {&settled_, &open_})
        for (const auto& entry : *list) {
            const char* kind = "";
            for (const auto& [k, name] : kindNames)
                if (k == entry.kind) kind = name;
            nlohmann::json note{{"kind", kind}, {"subject", entry.subject.uuidString()}};
            if (!entry.name.empty()) note["name"] = entry.name;
            changes.push_back(std::move(note));
        }
    qm::createPrivateDirectories(file_.parent_path());
    qm::file::writeAtomically(file_, nlohmann::json{{"changes", changes}}.dump(), 0600);
}
