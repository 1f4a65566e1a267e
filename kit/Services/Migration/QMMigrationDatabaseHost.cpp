/*
 * Gives the import's database interface its default answers and keeps one JSON file per record,
 * named by the record's id, that notes the database an import made for it. rememberMade writes the
 * note, madeEarlier reads it back on a later run so the database is taken over, and forgetMade
 * removes it. The members given only a record ask madeFolder for the place and do nothing without
 * one. Failures to read or write a note are swallowed, so the import goes on as if none were kept.
 */
#include "Services/Migration/QMMigrationDatabaseHost.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Json.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

std::filesystem::path QMMigrationDatabaseHost::backupDirectory(const QMDatabase& database) const {
    return QMBackupService::folder(database);
}

bool QMMigrationDatabaseHost::isAdministratorLogin(QMDatabaseType, const std::string& username) const {
    static constexpr std::array<std::string_view, 5> administrators{"quillmere", "postgres", "root", "mysql",
                                                                    "mariadb.sys"};
    // Case is ignored on both sides: "Postgres" becomes "postgres" and counts as an administrator.
    const std::string lower = qm::text::lowercased(username);
    for (auto name : administrators)
        if (lower == name) return true;
    // initdb makes the user who ran it the superuser.
    passwd entry{};
    passwd* user = nullptr;
    char buffer[4096];
    // getpwuid_r can return 0 and still leave user null, when the uid has no entry, so both are
    // tested. pw_name points into buffer and must be used before this returns.
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &user) == 0 && user && user->pw_name)
        return lower == qm::text::lowercased(user->pw_name);
    return false;
}

namespace {

std::optional<std::filesystem::path> madeFile(const std::optional<std::filesystem::path>& folder, const QMUUID& record) {
    if (!folder) return std::nullopt;
    return *folder / (record.uuidString() + ".json");
}

}  // namespace

std::optional<QMDatabase> QMMigrationDatabaseHost::madeEarlier(const QMUUID& record) const {
    const auto folder = madeFolder();
    if (!folder) return std::nullopt;
    return madeEarlier(*folder, record);
}

std::optional<QMDatabase> QMMigrationDatabaseHost::madeEarlier(const std::filesystem::path& folder,
                                                               const QMUUID& record) {
    const auto file = madeFile(folder, record);
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads at most 64 KiB; gcount then trims the text to the bytes read, so no NUL padding
    // reaches the parser.
    std::string text(64 * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    try {
        auto made = qm::json::fromConfigText<QMDatabase>(text);
        // A note whose inner id differs from its file name belongs to another record and is not
        // taken over.
        if (made.id != record) return std::nullopt;
        return made;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void QMMigrationDatabaseHost::rememberMade(const QMUUID& record, const QMDatabase& made) const {
    const auto folder = madeFolder();
    const auto file = madeFile(folder, record);
    if (!file) return;
    try {
        qm::createPrivateDirectories(*folder);
        QMDatabase kept = made;
        // madeEarlier compares this id with the record asked for, so the note must carry the
        // record's.
        kept.id = record;
        // It holds the login's password, as the configuration does.
        qm::file::writeAtomically(*file, qm::json::toConfigText(kept), 0600);
    } catch (const std::exception&) {
        // Without it, an import cut short makes another database when run again.
    }
}

void QMMigrationDatabaseHost::forgetMade(const QMUUID& record) const {
    if (const auto folder = madeFolder()) forgetMade(*folder, record);
}

void QMMigrationDatabaseHost::forgetMade(const std::filesystem::path& folder, const QMUUID& record) {
    // With an error code, remove doesn't throw, and a missing file is no error: forgetting twice
    // does no harm.
    std::error_code ignored;
    std::filesystem::remove(*madeFile(folder, record), ignored);
}

std::vector<QMUUID> QMMigrationDatabaseHost::madeRecords(const std::filesystem::path& folder) {
    std::vector<QMUUID> records;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // A folder that doesn't exist yet gives an empty list.
    if (error) return records;
    // One file per import under way: a handful; a folder filled by other
    // hands is read no further than a bound.
    for (const auto& entry : entries) {
        if (records.size() >= 10'000) break;
        const auto name = entry.path().filename().string();
        if (!name.ends_with(".json")) continue;
        if (auto id = QMUUID::parse(name.substr(0, name.size() - 5))) records.push_back(*id);
    }
    return records;
}

// The co_return makes this a coroutine, which finishes without doing anything once awaited.
boost::asio::awaitable<void> QMMigrationDatabaseHost::ensure(QMDatabase) { co_return; }
