#pragma once

// Changes to files that the configuration must agree with, noted before they
// are made: a project folder moved for a rename, an SQLite database file made
// or deleted, a project's .env written for a change of its variables. Should the owner of the services end before config.json says
// what happened (killed, or unable to save until it stopped), the next owner
// reads the notes at start-up and brings the configuration in line with what
// the files show.
//
// The notes live in one small file beside config.json, written atomically
// (mode 0600). A note is written before its change is made; once the change
// is made or given up it is settled, and settled notes go with the next save
// of the configuration that succeeds. Notes name only ids and names: the
// files they stand for follow from the configuration.

#include "Core/QMUUID.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class QMChangeJournal {
public:
    struct Entry {
        enum class Kind { renameProject, createDatabase, removeDatabase, writeEnv };
        Kind kind = Kind::renameProject;
        // The project or the database record.
        QMUUID subject;
        // renameProject: the new name (the folder's too); createDatabase: the
        // database's name; removeDatabase: empty; writeEnv: the keys the change
        // set or removed, one a line.
        std::string name;
        bool operator==(const Entry&) const = default;
    };

    // The notes live in `file`.
    explicit QMChangeJournal(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // The notes the file holds, as a former owner left them; none when there
    // is no file or it can't be read. They count as settled. A file that
    // can't be read (damaged, cut short, too large) is renamed
    // "<file>.corrupt-yyyyMMdd-HHmmss" and described by damage().
    std::vector<Entry> takeOver();
    // What the last takeOver found wrong with the file; empty when nothing.
    const std::string& damage() const { return damage_; }
    // The most notes the file holds (open and settled together), so that it
    // stays small enough to read back whole.
    static constexpr std::size_t maxNotes = 1024;

    // Notes a change about to be made. Throws std::filesystem::filesystem_error
    // when the note can't be written, std::length_error when `maxNotes` are
    // held already; the change must not be made then.
    void note(const Entry& entry);
    // The change was made or given up.
    void settle(const Entry& entry);
    // Where the settled notes stand now: a save of the configuration as it is
    // now covers the notes settled up to here.
    std::uint64_t mark() const { return settledTotal_; }
    // The configuration was saved: the settled notes go (a failure to write
    // that is left for the next time); with a mark, only those settled before it.
    void saved();
    void saved(std::uint64_t mark);

private:
    void write() const;
    void setAside(const std::string& problem);

    std::filesystem::path file_;
    std::vector<Entry> open_;
    std::vector<Entry> settled_;
    // How many notes were ever settled, and how many of them have gone.
    std::uint64_t settledTotal_ = 0;
    std::uint64_t settledGone_ = 0;
    std::string damage_;
};
