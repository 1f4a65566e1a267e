#pragma once

// Caught messages on disk, so that the mailbox survives restarts. Each message
// is one file `<ms>-<UUID>.eml` in the mail folder: the name holds the time it
// was received (whole milliseconds since 1970, with a minus sign for a message
// dated before 1970) and its id in upper case, the
// content is the raw message text and nothing else. The envelope sender is an
// extended attribute of the file, or, where the file system refuses those, a
// file `<ms>-<UUID>.eml.envelope-from` beside it. Everything else of a
// message is parsed again from the text when the folder is loaded.
//
// The store has no state besides its folder; operations may overlap (the
// daemon saves caught mail while it answers the mail commands): a file that
// goes away between listing and reading is skipped, a save never leaves a
// partial file. Files are written atomically with mode 0600 in a folder made
// with mode 0700.

#include "Core/QMUUID.hpp"
#include "Models/QMMailMessage.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

class QMMailStore {
public:
    // The number of stored messages the owners keep.
    static constexpr int messageCap = 500;
    // Stored files larger than this are not loaded (the catcher takes no
    // larger message).
    static constexpr std::size_t maxFileBytes = 50 * 1024 * 1024;

    // Over `directory`, or over the "mail" folder of the state folder.
    explicit QMMailStore(std::optional<std::filesystem::path> directory = std::nullopt);

    // The folder the operations use (computed again on every call).
    std::filesystem::path directory() const;

    // Writes the message's raw text under its file name, creating the folder;
    // a file of the same name is replaced. Throws std::filesystem::filesystem_error.
    void save(const QMMailMessage& message) const;
    // Every readable stored message, newest first; ties keep the folder's
    // listing order. Never throws. The files are read on a few threads at once.
    std::vector<QMMailMessage> loadAll() const;
    // The same, each message passed through `shape` as it is read (so that a
    // list of summaries never holds every message whole at once). With
    // qm::mail::summary as the shape no body or attachment is decoded, and
    // the summaries of the folder's files are kept until the next such list,
    // which reads only the files that changed or are new (lists of one
    // process take turns for that).
    std::vector<QMMailMessage> loadAll(const std::function<QMMailMessage(const QMMailMessage&)>& shape) const;
    // The stored message of the id; none when no readable file holds it.
    // Never throws.
    std::optional<QMMailMessage> load(const QMUUID& id) const;
    // Removes the first stored file whose name holds the id (and its
    // sender's file); errors ignored.
    void deleteMessage(const QMUUID& id) const;
    void deleteMessage(const QMMailMessage& message) const { deleteMessage(message.id); }
    // Removes every .eml file of the folder and the senders' files (the
    // folder stays); errors ignored.
    void clearAll() const;
    // Removes the .eml files that arrived first (by when they were written,
    // not the date their messages bear) until at most `max` remain; files
    // whose names do not decode count as the oldest. Answers the ids of the
    // messages removed. Errors ignored.
    std::vector<QMUUID> prune(int max) const;

    // `<ms>-<UUID>.eml` of a message.
    static std::string filename(const QMMailMessage& message);
    struct DecodedName {
        std::int64_t millis = 0;
        QMUUID id;
    };
    static std::optional<DecodedName> decodeFilename(std::string_view name);

private:
    std::optional<std::filesystem::path> fileURL(const QMUUID& id) const;
    // The message of one stored file; none when it can't be read. A list
    // entry is parsed with QMMailParser::parseListEntry. `opened` gets the
    // state of the file read (zeroed when it could not be opened).
    static std::optional<QMMailMessage> read(const std::filesystem::path& path, bool listEntry,
                                             struct stat* opened = nullptr);

    std::optional<std::filesystem::path> directoryOverride_;
};
