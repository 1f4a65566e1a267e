#pragma once

// The steps the restorer is made of, shared by its two engines (for the
// restorer's own files only).

#include "Services/Databases/Restore/QMDatabaseRestorer.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::restore {

// Random lower-case hexadecimal digits.
std::string randomHex(std::size_t digits);
// The error of a step that failed (the database as it was).
QMRestoreError failure(const std::string& text);
// The record's database name in the engine.
std::string engineName(const QMDatabase& database);

// How a program's run ended.
struct Run {
    enum class Ending { exited, cancelled, timedOut };
    Ending ending = Ending::exited;
    int status = -1;
    std::string output;  // standard output and error, as much as was kept
};

struct RunRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // The program's whole environment: nothing of this process's own.
    std::map<std::string, std::string> environment;
    std::optional<std::string> input;  // bytes on standard input
    int inputDescriptor = -1;          // else this open file (kept open by the caller)
    // The most of the output kept: the start when `keepsStart`, else the end.
    std::size_t kept = 64 * 1024;
    bool keepsStart = false;
    // When set, the engine's cancel and time limit end the program (its whole
    // process group); `endServerSide` runs first, so that the server ends the
    // statement whose client is going.
    const QMRestoreEngine* watched = nullptr;
    std::function<void()> endServerSide;
};

// Runs the program to its end (or to a cancel or the time limit). Throws
// QMRestoreError (failed) when it can't be started.
Run run(const RunRequest& request);

// The client's first error line (without psql's script name and line
// number), else its last line, else its exit status.
std::string failureText(const std::string& client, const Run& run);

// Throws the restore's error for a run that did not end well.
void throwUnlessSucceeded(const std::string& client, const Run& run, const QMRestoreEngine& engine);

// A folder only this user can enter, removed with what it holds.
class PrivateFolder {
public:
    PrivateFolder();
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file opened for reading, closed with the object.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

// A file for a restore's scratch data that has no name, open for reading
// and writing: it goes with the process that holds it, however the restore
// ends (a kill included). Throws QMRestoreError.
int scratchFile();

// Lines of hexadecimal text (as the administrator's queries answer names)
// decoded; a line that isn't hexadecimal is left out.
std::vector<std::string> hexLines(const std::string& output);
// The bytes as lowercase hexadecimal text (as hexLines reads a line).
std::string toHex(const std::string& bytes);

// A restore under way, marked in the data root for as long as it runs, so
// that what a restore cut short (a kill, a crash) made is swept away later.
class RestoreMark {
public:
    struct Names {
        QMDatabaseType type = QMDatabaseType::postgresql;
        std::string made;      // the restore's own database and login
        std::string replaced;  // the name the old database takes on the way out
        std::string target;    // the record's database
        bool reopen = false;   // the target took new sessions when the restore began
    };
    // Marks the restore before it makes anything; throws QMRestoreError
    // (failed) when the mark can't be written.
    RestoreMark(const std::filesystem::path& dataRoot, const Names& names);
    ~RestoreMark();
    RestoreMark(const RestoreMark&) = delete;
    RestoreMark& operator=(const RestoreMark&) = delete;
    // Everything the restore made is gone (or is the database now): the mark
    // goes with the restore. Unsettled, it stays for a sweep.
    void settle() { settled_ = true; }

    // Calls `clear` for each mark of the engine whose restore no longer runs,
    // and removes the marks it cleared; answers their names.
    static std::vector<std::string> sweep(const std::filesystem::path& dataRoot, QMDatabaseType type,
                                          const std::function<bool(const Names&)>& clear);
    // Some mark is there.
    static bool any(const std::filesystem::path& dataRoot);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool settled_ = false;
};

// The engines.
bool psqlHasRestrictedMode(const std::filesystem::path& psql);
bool mariadbHasSandbox(const std::filesystem::path& client);
void restorePostgres(const QMDatabase& database, const std::filesystem::path& dump, const QMRestoreEngine& engine);
void restoreMariaDB(const QMDatabase& database, const std::filesystem::path& dump, const QMRestoreEngine& engine);
// Sweeps what a restore cut short made; true when all of it is gone.
bool clearPostgres(const RestoreMark::Names& names, const QMRestoreEngine& engine);
bool clearMariaDB(const RestoreMark::Names& names, const QMRestoreEngine& engine);

}  // namespace qm::restore
