#include "Services/Support/QMChangeJournal.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// A journal is a handful of notes; anything larger is not one.
constexpr std::size_t maxJournalBytes = 1024 * 1024;

constexpr std::pair<QMChangeJournal::Entry::Kind, const char*> kindNames[] = {
    {QMChangeJournal::Entry::Kind::renameProject, "renameProject"},
    {QMChangeJournal::Entry::Kind::createDatabase, "createDatabase"},
    {QMChangeJournal::Entry::Kind::removeDatabase, "removeDatabase"},
};

}  // namespace

QMChangeJournal::QMChangeJournal(fs::path file) : file_(std::move(file)) {}

std::vector<QMChangeJournal::Entry> QMChangeJournal::takeOver() {
    std::error_code error;
    auto text = qm::file::readBounded(file_, maxJournalBytes, error);
    if (!text) return {};
    std::vector<Entry> entries;
    try {
        auto json = nlohmann::json::parse(*text);
        for (const auto& item : json.at("changes")) {
            Entry entry;
            const auto kind = item.at("kind").get<std::string>();
            auto known = std::find_if(std::begin(kindNames), std::end(kindNames),
                                      [&](const auto& pair) { return kind == pair.second; });
            if (known == std::end(kindNames)) continue;
            entry.kind = known->first;
            auto subject = QMUUID::parse(item.at("subject").get<std::string>());
            if (!subject) continue;
            entry.subject = *subject;
            entry.name = item.value("name", std::string());
            entries.push_back(std::move(entry));
        }
    } catch (const std::exception&) {
        // A damaged journal tells nothing.
    }
    settled_.insert(settled_.end(), entries.begin(), entries.end());
    return entries;
}

void QMChangeJournal::note(const Entry& entry) {
    open_.push_back(entry);
    try {
        write();
    } catch (...) {
        open_.pop_back();
        throw;
    }
}

void QMChangeJournal::settle(const Entry& entry) {
    auto found = std::find(open_.begin(), open_.end(), entry);
    if (found == open_.end()) return;
    settled_.push_back(*found);
    open_.erase(found);
}

void QMChangeJournal::saved() {
    if (settled_.empty()) return;
    auto settled = std::move(settled_);
    settled_.clear();
    try {
        if (open_.empty()) {
            fs::remove(file_);
        } else {
            write();
        }
    } catch (const std::exception&) {
        settled_ = std::move(settled);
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
